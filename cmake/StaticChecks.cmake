# clang-format and clang-tidy over the project's own sources, as CTest tests
# labelled "static": `make check` runs just these, `make test` runs them
# with everything else. Each build checks the sources it compiles, so the
# Windows-only code is checked with the Windows headers.
# Needs quorvane_missing_test_dependency (Testing.cmake).
find_program(QUORVANE_CLANG_FORMAT NAMES clang-format-14 clang-format)
find_program(QUORVANE_CLANG_TIDY NAMES clang-tidy-14 clang-tidy)

file(GLOB_RECURSE own_sources CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/cmd/*.cpp" "${PROJECT_SOURCE_DIR}/cmd/*.h"
    "${PROJECT_SOURCE_DIR}/src/*.cpp" "${PROJECT_SOURCE_DIR}/src/*.h"
    "${PROJECT_SOURCE_DIR}/tests/*.cpp")

if(NOT QUORVANE_CLANG_FORMAT OR NOT QUORVANE_CLANG_TIDY)
    quorvane_missing_test_dependency(clang-tools "clang-format clang-tidy")
    return()
endif()

if(NOT CMAKE_CROSSCOMPILING)
    # Formatting does not depend on the target: once is enough. The
    # benchmark's floor program is formatted too, though not tidied: it is
    # raw system calls by design.
    file(GLOB bench_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*.cpp")
    add_test(NAME static.clang_format
        COMMAND "${QUORVANE_CLANG_FORMAT}" --dry-run --Werror ${own_sources} ${bench_sources})
    set_tests_properties(static.clang_format PROPERTIES LABELS static)
endif()

set(tidy_arguments -p "${PROJECT_BINARY_DIR}/tidy" --quiet)
if(WIN32)
    # clang knows the MinGW target but not where Debian keeps its C++ and
    # Windows headers; GCC's own intrinsics headers are left to clang's.
    list(APPEND tidy_arguments "--extra-arg=--target=x86_64-w64-mingw32")
    foreach(directory IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
        if(directory MATCHES "/include/c\\+\\+" OR directory STREQUAL "${CMAKE_FIND_ROOT_PATH}/include")
            list(APPEND tidy_arguments "--extra-arg=-isystem${directory}")
        endif()
    endforeach()
endif()

foreach(source IN LISTS own_sources)
    if(NOT source MATCHES "\\.cpp$")
        continue()  # headers are checked through the files that include them
    endif()
    # The Windows build checks the Windows-only files; the native build
    # checks everything else, the portable files among them. Other cross
    # builds have no files of their own.
    string(REGEX MATCH "_windows\\.cpp$" windows_only "${source}")
    if(WIN32)
        set(checked_here ${windows_only})
    elseif(NOT CMAKE_CROSSCOMPILING AND NOT windows_only)
        set(checked_here TRUE)
    else()
        set(checked_here FALSE)
    endif()
    if(NOT checked_here)
        continue()
    endif()
    if(NOT TEST static.tidy_database)
        # clang-tidy reads a database with each source once (TidyDatabase.cmake).
        add_test(NAME static.tidy_database
            COMMAND "${CMAKE_COMMAND}" -D "BUILD=${PROJECT_BINARY_DIR}"
                    -P "${PROJECT_SOURCE_DIR}/cmake/TidyDatabase.cmake")
        set_tests_properties(static.tidy_database PROPERTIES LABELS static FIXTURES_SETUP tidy_database)
    endif()
    file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${source}")
    add_test(NAME static.clang_tidy.${name} COMMAND "${QUORVANE_CLANG_TIDY}" ${tidy_arguments} "${source}")
    set_tests_properties(static.clang_tidy.${name} PROPERTIES LABELS static FIXTURES_REQUIRED tidy_database)
endforeach()
