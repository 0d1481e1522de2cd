# cmake -DVERSIONS_HEX=<hex>[;<hex>...] -DOUTPUT=<file> -P: writes to OUTPUT
# the packages' maintainer, then each version text (in hex, two digits a
# byte) as a .deb and an .rpm carry it, a line each (an empty line for one
# they cannot), by the rules of PackageVersions.cmake. make release writes
# the packages' changelogs with it.
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/PackageIdentity.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/PackageVersions.cmake")
set(lines "${CPACK_PACKAGE_CONTACT}")
foreach(hex IN LISTS VERSIONS_HEX)
    quorvane_linux_package_version("${hex}" version reason)
    string(APPEND lines "\n${version}")
endforeach()
file(WRITE "${OUTPUT}" "${lines}\n")
