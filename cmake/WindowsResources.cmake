# The Windows agent's resources: a VERSIONINFO block, so that Windows can
# tell what the file is, and an application manifest. Each agent's version
# text reaches the resource script only as UTF-16 escapes.
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/AgentVersion.cmake")  # quorvane_version_number_prefix

# The UTF-8 bytes spelt by `hex` as resource-script escapes of their UTF-16
# form; each byte that is not part of a well-formed sequence becomes its
# own U+FFFD, as the agent shows it on a console.
#
# The twin of decode_utf8_to_utf16() in src/text/utf8.cpp, and why it exists:
# windres, even with `#pragma code_page(65001)`, writes a malformed
# VERSIONINFO for invalid UTF-8, so the script gets escapes only.
# tests/build/utf16_escapes_test.cmake holds the two to the same answers.
#
# Each UTF-16 unit is written as \xNNNN, four hex digits: the digits of
# 65536 + unit but its leading 1. Written out where it is needed rather
# than called: a CMake function call costs as much as the rest of the
# work on a character, and the test runs this on every input up to four
# bytes long.
function(quorvane_utf16_rc_escapes hex out_var)
    # Read in place, two hex digits a byte: `at`, `end` and `next` count
    # digits; a last odd digit is no byte.
    string(LENGTH "${hex}" count)
    math(EXPR count "${count} / 2 * 2")
    set(escaped "")
    set(at 0)
    while(at LESS count)
        string(SUBSTRING "${hex}" ${at} 2 lead)
        math(EXPR lead "0x${lead}")
        if(lead LESS 128)
            math(EXPR unit "65536 + ${lead}" OUTPUT_FORMAT HEXADECIMAL)
            string(SUBSTRING "${unit}" 3 4 unit)
            string(APPEND escaped "\\x${unit}")
            math(EXPR at "${at} + 2")
            continue()
        endif()
        if(lead LESS 194 OR lead GREATER 244)  # never a lead byte
            string(APPEND escaped "\\xfffd")
            math(EXPR at "${at} + 2")
            continue()
        endif()
        # Sequence length, and the range the second byte must fall in.
        if(lead LESS_EQUAL 223)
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
        else()  # 244
            set(length 4)
            set(low 128)
            set(high 143)
        endif()
        set(value 65533)  # U+FFFD
        set(step 1)
        math(EXPR end "${at} + 2 * ${length}")
        if(end LESS_EQUAL count)
            math(EXPR next "${at} + 2")
            string(SUBSTRING "${hex}" ${next} 2 second)
            math(EXPR second "0x${second}")
            set(valid FALSE)
            if(second GREATER_EQUAL low AND second LESS_EQUAL high)
                set(valid TRUE)
                math(EXPR mask "255 >> (${length} + 1)")
                math(EXPR code "(${lead} & ${mask}) << 6 | (${second} & 63)")
                math(EXPR next "${next} + 2")
                while(next LESS end)
                    string(SUBSTRING "${hex}" ${next} 2 continuation)
                    math(EXPR continuation "0x${continuation}")
                    if(continuation LESS 128 OR continuation GREATER 191)
                        set(valid FALSE)
                        break()
                    endif()
                    math(EXPR code "(${code} << 6) | (${continuation} & 63)")
                    math(EXPR next "${next} + 2")
                endwhile()
            endif()
            if(valid)
                set(value ${code})
                set(step ${length})
            endif()
        endif()
        if(value GREATER_EQUAL 65536)
            # A surrogate pair.
            math(EXPR unit "65536 + 55296 + ((${value} - 65536) >> 10)" OUTPUT_FORMAT HEXADECIMAL)
            string(SUBSTRING "${unit}" 3 4 unit)
            string(APPEND escaped "\\x${unit}")
            math(EXPR value "56320 + ((${value} - 65536) & 1023)")
        endif()
        math(EXPR unit "65536 + ${value}" OUTPUT_FORMAT HEXADECIMAL)
        string(SUBSTRING "${unit}" 3 4 unit)
        string(APPEND escaped "\\x${unit}")
        math(EXPR at "${at} + 2 * ${step}")
    endwhile()
    set(${out_var} "${escaped}" PARENT_SCOPE)
endfunction()

# FILEVERSION numbers from a leading X.Y[.Z[.W]] of the version spelt by
# `hex`, each part 0 to 65535, missing parts 0; otherwise 0,0,0,0.
function(quorvane_version_numbers hex out_var)
    quorvane_version_number_prefix("${hex}" prefix)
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

# Writes <directory>/agent.rc and agent.manifest, from the templates in
# cmd/agent/windows, for an agent whose version is spelt by `version_hex`.
function(quorvane_write_windows_resources directory version_hex)
    quorvane_utf16_rc_escapes("${version_hex}" VERSION_TEXT)
    quorvane_version_numbers("${version_hex}" VERSION_NUMBERS)
    set(templates "${PROJECT_SOURCE_DIR}/cmd/agent/windows")
    set(MANIFEST "${directory}/agent.manifest")
    configure_file("${templates}/agent.manifest.in" "${MANIFEST}" @ONLY)
    configure_file("${templates}/agent.rc.in" "${directory}/agent.rc" @ONLY)
    set_property(SOURCE "${directory}/agent.rc" APPEND PROPERTY OBJECT_DEPENDS "${MANIFEST}")
endfunction()
