# The version text of a release as each package format can carry it.
# Every function takes the text in hex (two digits a byte) and gives back
# the format's version, or an empty value and the reason it has none, to
# follow "the version ".
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/AgentVersion.cmake")  # quorvane_hex_to_bytes, quorvane_version_number_prefix

# The text, if it is printable ASCII; else empty.
function(quorvane_ascii_text hex out_var)
    quorvane_hex_to_bytes("${hex}" bytes)
    set(text "")
    foreach(byte IN LISTS bytes)
        if(byte LESS 33 OR byte GREATER 126)
            set(${out_var} "" PARENT_SCOPE)
            return()
        endif()
        string(ASCII ${byte} character)
        string(APPEND text "${character}")
    endforeach()
    set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Debian and RPM: <release>[-<pre-release>][+<build>], where the release
# starts with a digit and holds letters, digits and dots, and the others
# hold letters, digits, dots and hyphens. The pre-release follows a "~",
# which both formats order before the release it leads to
# (1.2.3-rc.1 becomes 1.2.3~rc.1); hyphens become dots, since neither
# format allows one in a version without a revision.
function(quorvane_linux_package_version hex out_var reason_var)
    quorvane_ascii_text("${hex}" text)
    set(release "[0-9][0-9A-Za-z.]*")
    set(label "[0-9A-Za-z.-]+")
    if(NOT text MATCHES "^(${release})(-(${label}))?(\\+(${label}))?$")
        set(${out_var} "" PARENT_SCOPE)
        set(${reason_var} "is not of the form <number>[.<number>...][-<pre-release>][+<build>] in letters, digits, dots and hyphens" PARENT_SCOPE)
        return()
    endif()
    set(version "${CMAKE_MATCH_1}")
    set(pre "${CMAKE_MATCH_3}")
    set(build "${CMAKE_MATCH_5}")
    if(NOT pre STREQUAL "")
        string(REPLACE "-" "." pre "${pre}")
        string(APPEND version "~${pre}")
    endif()
    if(NOT build STREQUAL "")
        string(REPLACE "-" "." build "${build}")
        string(APPEND version "+${build}")
    endif()
    set(${out_var} "${version}" PARENT_SCOPE)
    set(${reason_var} "" PARENT_SCOPE)
endfunction()

# Windows Installer: major.minor[.build] from the front of the text, at most
# 255.255.65535; a missing build is 0.
function(quorvane_msi_version hex out_var reason_var)
    quorvane_version_number_prefix("${hex}" prefix)
    set(${out_var} "" PARENT_SCOPE)
    if(NOT prefix MATCHES "^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?")
        set(${reason_var} "does not start with <major>.<minor>" PARENT_SCOPE)
        return()
    endif()
    set(parts "${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}" "${CMAKE_MATCH_4}")
    set(limits 255 255 65535)
    set(numbers "")
    foreach(index RANGE 2)
        list(GET parts ${index} part)
        list(GET limits ${index} limit)
        string(REGEX REPLACE "^0+([0-9])" "\\1" part "${part}")
        if(part STREQUAL "")
            set(part 0)
        endif()
        string(LENGTH "${part}" digits)
        if(digits GREATER 5 OR part GREATER limit)
            set(${reason_var} "has numbers beyond 255.255.65535" PARENT_SCOPE)
            return()
        endif()
        list(APPEND numbers ${part})
    endforeach()
    list(JOIN numbers "." version)
    set(${out_var} "${version}" PARENT_SCOPE)
    set(${reason_var} "" PARENT_SCOPE)
endfunction()
