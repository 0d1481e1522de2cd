# cmake -P: the Windows FILEVERSION numbers taken from version texts.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/WindowsResources.cmake")

set(cases
    "1.4.0|1,4,0,0"
    "2.0 beta|2,0,0,0"
    "1.2.3.4.5|1,2,3,4"
    "1.4.0.7-rc1|1,4,0,7"
    "007.010|7,10,0,0"
    "65535.0.0.65535|65535,0,0,65535"
    "65536.1|0,0,0,0"
    "1.2.3.999999|0,0,0,0"
    "3|0,0,0,0"
    "v1.2|0,0,0,0"
    ".1.2|0,0,0,0"
    "dev|0,0,0,0"
    "|0,0,0,0")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 text)
    list(GET case 1 expected)
    string(HEX "${text}" hex)
    quorvane_version_numbers("${hex}" numbers)
    if(NOT numbers STREQUAL expected)
        message(SEND_ERROR "\"${text}\" gives ${numbers}, expected ${expected}")
    endif()
endforeach()
