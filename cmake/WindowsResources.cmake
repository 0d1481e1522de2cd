# The Windows agent's resources: a VERSIONINFO block, so that Windows can
# tell what the file is, and an application manifest. Each agent's version
# text reaches the resource script only as UTF-16 escapes.

# `value` as \xNNNN, four hex digits.
function(quorvane_rc_escape value out_var)
    math(EXPR hex "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${hex}" 2 -1 hex)
    string(LENGTH "${hex}" length)
    while(length LESS 4)
        string(PREPEND hex "0")
        math(EXPR length "${length} + 1")
    endwhile()
    set(${out_var} "\\x${hex}" PARENT_SCOPE)
endfunction()

# The UTF-8 bytes spelt by `hex` as resource-script escapes of their UTF-16
# form; each byte that is not part of a well-formed sequence becomes its
# own U+FFFD, as the agent shows it on a console.
function(quorvane_utf16_rc_escapes hex out_var)
    quorvane_hex_to_bytes("${hex}" bytes)
    list(LENGTH bytes count)
    set(escaped "")
    set(at 0)
    while(at LESS count)
        list(GET bytes ${at} lead)
        # Sequence length, and the range the second byte must fall in.
        set(length 0)
        if(lead LESS 128)
            set(length 1)
        elseif(lead GREATER_EQUAL 194 AND lead LESS_EQUAL 223)
            set(length 2)
            set(low 128)
            set(high 191)
        elseif(lead EQUAL 224)
            set(length 3)
            set(low 160)
            set(high 191)
        elseif(lead EQUAL 237)
            set(length 3)
            set(low 128)
            set(high 159)
        elseif(lead GREATER_EQUAL 225 AND lead LESS_EQUAL 239)
            set(length 3)
            set(low 128)
            set(high 191)
        elseif(lead EQUAL 240)
            set(length 4)
            set(low 144)
            set(high 191)
        elseif(lead GREATER_EQUAL 241 AND lead LESS_EQUAL 243)
            set(length 4)
            set(low 128)
            set(high 191)
        elseif(lead EQUAL 244)
            set(length 4)
            set(low 128)
            set(high 143)
        endif()
        set(value 65533)  # U+FFFD
        set(step 1)
        math(EXPR end "${at} + ${length}")
        if(length EQUAL 1)
            set(value ${lead})
        elseif(length GREATER 1 AND end LESS_EQUAL count)
            math(EXPR next "${at} + 1")
            list(GET bytes ${next} second)
            set(valid FALSE)
            if(second GREATER_EQUAL low AND second LESS_EQUAL high)
                set(valid TRUE)
                math(EXPR mask "255 >> (${length} + 1)")
                math(EXPR code "(${lead} & ${mask}) << 6 | (${second} & 63)")
                math(EXPR next "${next} + 1")
                while(next LESS end)
                    list(GET bytes ${next} continuation)
                    if(continuation LESS 128 OR continuation GREATER 191)
                        set(valid FALSE)
                        break()
                    endif()
                    math(EXPR code "(${code} << 6) | (${continuation} & 63)")
                    math(EXPR next "${next} + 1")
                endwhile()
            endif()
            if(valid)
                set(value ${code})
                set(step ${length})
            endif()
        endif()
        if(value GREATER_EQUAL 65536)
            math(EXPR high_unit "55296 + ((${value} - 65536) >> 10)")
            math(EXPR low_unit "56320 + ((${value} - 65536) & 1023)")
            quorvane_rc_escape(${high_unit} unit)
            string(APPEND escaped "${unit}")
            quorvane_rc_escape(${low_unit} unit)
            string(APPEND escaped "${unit}")
        else()
            quorvane_rc_escape(${value} unit)
            string(APPEND escaped "${unit}")
        endif()
        math(EXPR at "${at} + ${step}")
    endwhile()
    set(${out_var} "${escaped}" PARENT_SCOPE)
endfunction()

# FILEVERSION numbers from a leading X.Y[.Z[.W]] of the version spelt by
# `hex`, each part 0 to 65535, missing parts 0; otherwise 0,0,0,0.
function(quorvane_version_numbers hex out_var)
    quorvane_hex_to_bytes("${hex}" bytes)
    set(prefix "")
    foreach(byte IN LISTS bytes)
        if(NOT (byte EQUAL 46 OR (byte GREATER_EQUAL 48 AND byte LESS_EQUAL 57)))
            break()
        endif()
        string(ASCII ${byte} character)
        string(APPEND prefix "${character}")
    endforeach()
    set(numbers 0 0 0 0)
    if(prefix MATCHES "^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?(\\.([0-9]+))?")
        set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_4}" "${CMAKE_MATCH_6}")
        set(numbers "")
        foreach(part IN LISTS parts)
            string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")  # no octal, no leading zeros
            if(part STREQUAL "")
                set(part 0)
            endif()
            string(LENGTH "${part}" digits)
            if(digits GREATER 5 OR part GREATER 65535)
                set(numbers 0 0 0 0)
                break()
            endif()
            list(APPEND numbers ${part})
        endforeach()
    endif()
    string(REPLACE ";" "," numbers "${numbers}")
    set(${out_var} "${numbers}" PARENT_SCOPE)
endfunction()

# Writes <directory>/agent.rc and agent.manifest for the agent `target`
# whose version is spelt by `version_hex`.
function(quorvane_write_windows_resources directory version_hex target)
    quorvane_utf16_rc_escapes("${version_hex}" VERSION_TEXT)
    quorvane_version_numbers("${version_hex}" VERSION_NUMBERS)
    set(MANIFEST "${directory}/agent.manifest")
    file(CONFIGURE OUTPUT "${MANIFEST}" CONTENT [=[
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <assemblyIdentity type="win32" name="Quorvane.Agent" version="1.0.0.0" processorArchitecture="amd64"/>
  <description>Quorvane Agent</description>
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">
    <security>
      <requestedPrivileges>
        <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
      </requestedPrivileges>
    </security>
  </trustInfo>
  <compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1">
    <application>
      <!-- Windows 7 -->
      <supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>
      <!-- Windows 8 -->
      <supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>
      <!-- Windows 8.1 -->
      <supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>
      <!-- Windows 10 and 11 -->
      <supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>
    </application>
  </compatibility>
</assembly>
]=] @ONLY)
    file(CONFIGURE OUTPUT "${directory}/agent.rc" CONTENT [=[
// Generated by the build; do not edit.
#include <winver.h>

1 24 "@MANIFEST@"

1 VERSIONINFO
FILEVERSION @VERSION_NUMBERS@
PRODUCTVERSION @VERSION_NUMBERS@
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE VFT2_UNKNOWN
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904B0"
        BEGIN
            VALUE "CompanyName", L"Quorvane"
            VALUE "ProductName", L"Quorvane Agent"
            VALUE "FileDescription", L"Quorvane Agent command-line program"
            VALUE "InternalName", L"quorvane-agent"
            VALUE "OriginalFilename", L"quorvane-agent.exe"
            VALUE "ProductVersion", L"@VERSION_TEXT@"
            VALUE "FileVersion", L"@VERSION_TEXT@"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
]=] @ONLY)
    set_property(SOURCE "${directory}/agent.rc" APPEND PROPERTY OBJECT_DEPENDS "${MANIFEST}")
endfunction()
