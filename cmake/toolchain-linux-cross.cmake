# Cross-compiles for Linux on the processor of the target QUORVANE_TARGET
# (its preset sets it) with Debian's cross compiler, <triplet>-g++, and runs
# the resulting programs, tests included, under that target's user-mode
# emulator (qemu-user). Everything comes from the target's row of targets.txt.
include("${CMAKE_CURRENT_LIST_DIR}/Targets.cmake")
# try_compile reads this file again, in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_TARGET)
quorvane_target_row("${QUORVANE_TARGET}" CROSS)
if(NOT CROSS_FOUND OR NOT CROSS_TRIPLET)
    message(FATAL_ERROR "toolchain-linux-cross.cmake: QUORVANE_TARGET names no cross target of targets.txt: '${QUORVANE_TARGET}'")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${CROSS_PROCESSOR}")

set(CMAKE_C_COMPILER "${CROSS_TRIPLET}-gcc")
set(CMAKE_CXX_COMPILER "${CROSS_TRIPLET}-g++")

set(CMAKE_FIND_ROOT_PATH "/usr/${CROSS_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where a dynamically linked test program finds the target's C library
# and loader. The shipped agent is static and needs neither.
find_program(QUORVANE_EMULATOR NAMES "${CROSS_EMULATOR}" "${CROSS_EMULATOR}-static" NO_CMAKE_FIND_ROOT_PATH)
if(QUORVANE_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANE_EMULATOR}" -L "/usr/${CROSS_TRIPLET}")
endif()
