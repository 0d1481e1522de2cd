# cmake -P: release texts as the Debian, RPM and Windows Installer versions
# they become; "-" where the format gets no package.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/PackageVersions.cmake")

set(cases
    # text | Debian and RPM | MSI
    "1.2.3|1.2.3|1.2.3"
    "1.2.3-rc.1|1.2.3~rc.1|1.2.3"
    "1.2.3-rc-1+build-7|1.2.3~rc.1+build.7|1.2.3"
    "1.2.3+git.abc|1.2.3+git.abc|1.2.3"
    "2.0|2.0|2.0.0"
    "007.010.0020|007.010.0020|7.10.20"
    "1.2.3.4|1.2.3.4|1.2.3"
    "255.255.65535|255.255.65535|255.255.65535"
    "256.0.0|256.0.0|-"
    "1.2.65536|1.2.65536|-"
    "1.2.3a|1.2.3a|1.2.3"
    "3|3|-"
    "2.0 \"beta\"|-|2.0.0"
    "1.2.3-|-|1.2.3"
    "1.2.3-rc_1|-|1.2.3"
    "1.2.3~rc1|-|1.2.3"
    "v1.2.3|-|-"
    "dev|-|-"
    "é1.0|-|-"
    "|-|-")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 text)
    list(GET case 1 expected_linux)
    list(GET case 2 expected_msi)
    string(HEX "${text}" hex)
    foreach(format linux msi)
        if(format STREQUAL "linux")
            quorvane_linux_package_version("${hex}" version reason)
        else()
            quorvane_msi_version("${hex}" version reason)
        endif()
        if(version STREQUAL "")
            set(version "-")
            if(reason STREQUAL "")
                message(SEND_ERROR "\"${text}\" gives no ${format} version and no reason")
            endif()
        endif()
        if(NOT version STREQUAL expected_${format})
            message(SEND_ERROR "\"${text}\" gives ${format} version ${version}, expected ${expected_${format}}")
        endif()
    endforeach()
endforeach()
