# CPACK_PRE_BUILD_SCRIPTS: run by cpack for each format, after it has put
# the files in place and before it packs them. Installing keeps each file's
# own time (when it was checked out, say), so the same release from another
# checkout would differ: every file gets the release's time, when there is one.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    execute_process(
        COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "could not set the files' times for packing")
    endif()
endif()
