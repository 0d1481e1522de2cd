# cmake -P, the last step of the .msi (see WindowsInstaller.cmake):
#   -DMSI= -DEXECUTABLE= -DSOURCE= -DMSIBUILD= -DSUBJECT= -DUPGRADE_CODE=
#   [-DFAKETIME= -DTIME=<YYYY-MM-DD hh:mm:ss, UTC>]
# wixl gives every package a random package code. Each distinct package
# needs one of its own, and the same package the same one: derive it from
# what goes into the package (the executable and the package's source).
# The summary information also records when it was saved: under faketime,
# its clock stopped, that is the release's time.
cmake_minimum_required(VERSION 3.25)
file(SHA256 "${EXECUTABLE}" executable_digest)
file(SHA256 "${SOURCE}" source_digest)
string(UUID package_code NAMESPACE "${UPGRADE_CODE}" NAME "${executable_digest}${source_digest}"
       TYPE SHA1 UPPER)
# "\;": one argument, not a CMake list of two.
set(command "${MSIBUILD}" "${MSI}" -s "${SUBJECT}" Quorvane "x64\;1033" "{${package_code}}")
if(FAKETIME)
    list(PREPEND command env TZ=UTC "${FAKETIME}" -f "${TIME}")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "msibuild -s failed: ${failed}")
endif()
