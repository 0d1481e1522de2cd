# GoogleTest for both targets, and a Wine prefix for running the Windows ones.
include(GoogleTest)

if(CMAKE_CROSSCOMPILING)
    # No GoogleTest binaries exist for the cross target: build them from
    # Debian's googletest source package.
    set(QUORVANE_GOOGLETEST_SOURCE /usr/src/googletest
        CACHE PATH "GoogleTest source tree, built for the cross target")
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory("${QUORVANE_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()

if(CMAKE_CROSSCOMPILING AND QUORVANE_WINE64)
    # Created once, before any test runs, so that no test sees Wine's
    # first-run messages or races another test to make it.
    set(wine_prefix_ready "${CMAKE_BINARY_DIR}/wine-prefix/system.reg")
    add_custom_command(OUTPUT "${wine_prefix_ready}"
        COMMAND env ${QUORVANE_WINE_ENVIRONMENT} "${PROJECT_SOURCE_DIR}/cmake/wine-session.sh"
                create "${QUORVANE_WINE64}" "${QUORVANE_WINESERVER}"
        COMMENT "Creating the Wine prefix for the Windows tests"
        VERBATIM)
    add_custom_target(quorvane_wine_prefix DEPENDS "${wine_prefix_ready}")
endif()

# Registers each GoogleTest case of `target` with CTest; on the cross target
# they run under the emulator.
function(quorvane_discover_tests target)
    if(TARGET quorvane_wine_prefix)
        add_dependencies(${target} quorvane_wine_prefix)
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES FIXTURES_REQUIRED wine_server)
endfunction()
