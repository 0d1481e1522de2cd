# What the tests need: GoogleTest for every target, Python for the tests of
# the executable, the cross targets' emulators, and a Wine prefix for
# running the Windows programs.
#
# A build without them still builds the agent (`make run` needs nothing
# more than a compiler), but a missing dependency shows up as a failing
# test, never as tests quietly left out.
include(GoogleTest)

function(quorvane_missing_test_dependency name packages)
    add_test(NAME missing.${name}
        COMMAND sh -c "echo '${name} is missing: install ${packages}, or run make test' >&2; exit 1")
endfunction()

if(CMAKE_CROSSCOMPILING)
    # No GoogleTest binaries exist for the cross target: build them from
    # Debian's googletest source package.
    set(QUORVANE_GOOGLETEST_SOURCE /usr/src/googletest
        CACHE PATH "GoogleTest source tree, built for the cross target")
    if(EXISTS "${QUORVANE_GOOGLETEST_SOURCE}/CMakeLists.txt")
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
        add_subdirectory("${QUORVANE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest"
                         EXCLUDE_FROM_ALL SYSTEM)
        # The framework, not what it tests: unoptimised, it builds in less
        # than half the time, and the tests are as quick.
        target_compile_options(gtest PRIVATE -O0)
        target_compile_options(gtest_main PRIVATE -O0)
    endif()
else()
    find_package(GTest QUIET)
endif()
if(NOT TARGET GTest::gtest_main)
    quorvane_missing_test_dependency(GoogleTest "libgtest-dev googletest")
endif()

# The system's Python (tools/packages.list installs python3), as make's
# release tools have it, ahead of one first on PATH: a version manager's
# shim there can take half a second a start, and every test group and
# release starts Python.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python the tests run with")
endif()
find_package(Python3 QUIET COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
    quorvane_missing_test_dependency(Python3 python3)
endif()

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    # The toolchain file names the emulator only when it has found it.
    if(WIN32)
        quorvane_missing_test_dependency(Wine wine64)
    else()
        quorvane_missing_test_dependency(qemu qemu-user)
    endif()
elseif(WIN32)
    if(NOT QUORVANE_WINE64 OR NOT QUORVANE_WINESERVER)
        quorvane_missing_test_dependency(Wine wine64)
    else()
        # Created once, before any test runs, so that no test sees Wine's
        # first-run messages or races another test to make it.
        set(wine_prefix_ready "${QUORVANE_WINE_PREFIX}/system.reg")
        add_custom_command(OUTPUT "${wine_prefix_ready}"
            COMMAND env ${QUORVANE_WINE_ENVIRONMENT} "${PROJECT_SOURCE_DIR}/cmake/wine-session.sh"
                    create "${QUORVANE_WINE64}" "${QUORVANE_WINESERVER}"
            COMMENT "Creating the Wine prefix for the Windows tests"
            VERBATIM)
        add_custom_target(quorvane_wine_prefix DEPENDS "${wine_prefix_ready}")
    endif()
endif()

# quorvane_add_unit_tests(<target> SOURCES <file>... LIBRARIES <library>...)
# Builds a GoogleTest program and registers each of its cases with CTest;
# on the cross target they run under the emulator.
function(quorvane_add_unit_tests target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES")
    if(NOT TARGET GTest::gtest_main)
        return()
    endif()
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} quorvane_warnings GTest::gtest_main)
    if(TARGET quorvane_wine_prefix)
        add_dependencies(${target} quorvane_wine_prefix)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES FIXTURES_REQUIRED wine_server)
endfunction()
