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
    set(googletest "${QUORVANE_GOOGLETEST_SOURCE}/googletest")
    if(EXISTS "${googletest}/src/gtest-all.cc")
        # The framework and its main() as one translation unit (a unity
        # build: gtest.h is read once, not twice), and unoptimised: the
        # framework, not what it tests, it builds in less than half the
        # time, and the tests are as quick. Built here rather than through
        # GoogleTest's own CMakeLists.txt, which configures far more.
        add_library(quorvane_googletest STATIC EXCLUDE_FROM_ALL
            "${googletest}/src/gtest-all.cc" "${googletest}/src/gtest_main.cc")
        set_target_properties(quorvane_googletest PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
        target_include_directories(quorvane_googletest SYSTEM PUBLIC "${googletest}/include")
        target_include_directories(quorvane_googletest PRIVATE "${googletest}")
        # One-threaded, as GoogleTest's own gtest_disable_pthreads builds
        # it: the tests start no threads.
        target_compile_definitions(quorvane_googletest PUBLIC GTEST_HAS_PTHREAD=0)
        target_compile_options(quorvane_googletest PRIVATE -O0)
        add_library(GTest::gtest_main ALIAS quorvane_googletest)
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
