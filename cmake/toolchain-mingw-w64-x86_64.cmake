# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model) and runs the resulting programs, tests included, under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs Wine's 64-bit loader outside PATH. The Wine prefix lives in
# the build folder, so tests write nothing to $HOME and a fresh build starts
# from a fresh prefix.
find_program(QUORVANE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
find_program(QUORVANE_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
set(QUORVANE_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(QUORVANE_WINE_ENVIRONMENT
    "WINEPREFIX=${QUORVANE_WINE_PREFIX}"
    "WINEDEBUG=-all"
    # Wine turns console output into the locale's character set for the
    # terminal: make that UTF-8 whatever the caller's locale is.
    "LC_ALL=C.UTF-8"
    # No Mono or Gecko: nothing to download, nothing to ask.
    "WINEDLLOVERRIDES=mscoree,mshtml=")
if(QUORVANE_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR env ${QUORVANE_WINE_ENVIRONMENT} ${QUORVANE_WINE64})
endif()
