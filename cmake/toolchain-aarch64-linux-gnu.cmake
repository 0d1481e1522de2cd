# Cross-compiles for Linux on 64-bit ARM with Debian's cross compiler
# (g++-aarch64-linux-gnu) and runs the resulting programs, tests included,
# under user-mode emulation (qemu-aarch64, from qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where a dynamically linked test program finds the target's C library
# and loader. The shipped agent is static and needs neither.
find_program(QUORVANE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static NO_CMAKE_FIND_ROOT_PATH)
if(QUORVANE_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${QUORVANE_QEMU_AARCH64}" -L /usr/aarch64-linux-gnu)
endif()
