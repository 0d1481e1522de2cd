# Flags for every build of the project: reproducible output on every
# target, and a hardened static agent on Linux.
#
# Needs QUORVANE_TARGET_PIE, the `pie` column of the target's row.

# The same commit gives the same bytes from any folder: no absolute paths
# in the objects (__FILE__, debug information).
add_compile_options(
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")

# Optimised builds carry no symbols: smaller, and nothing of the build
# machine in them.
add_link_options($<$<CONFIG:Release,MinSizeRel>:-s>)

# The product code needs neither exceptions nor RTTI. Without them no
# terminate handler, unwinder or demangler is linked into the agent, which
# keeps it small and its start-up short. Tests keep both: GoogleTest uses them.
add_library(quorvane_lean_runtime INTERFACE)
target_compile_options(quorvane_lean_runtime INTERFACE -fno-exceptions -fno-rtti
    -ffunction-sections -fdata-sections)
target_link_options(quorvane_lean_runtime INTERFACE LINKER:--gc-sections)

if(WIN32)
    # No link time stamp in the PE header.
    add_link_options(LINKER:--no-insert-timestamp)
    return()
endif()

add_compile_options(-fstack-protector-strong)
if(NOT QUORVANE_SANITIZERS)
    # The sanitizers bring their own checks and cannot be linked statically.
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
add_link_options(LINKER:-z,relro,-z,now,-z,noexecstack)
# Relative relocations packed (DT_RELR): start-up applies them in far fewer
# steps. binutils 2.40 packs them on some processors and only warns on the
# others, so the linker is asked, with warnings made errors.
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs" QUORVANE_LINKER_PACKS_RELOCATIONS)
if(QUORVANE_LINKER_PACKS_RELOCATIONS)
    add_link_options(LINKER:-z,pack-relative-relocs)
endif()

# The shipped Linux agent needs no shared library: it runs on any Linux of
# its architecture. Where the C library can (the target's `pie` column),
# it keeps ASLR as a position-independent executable; elsewhere it is
# static at a fixed address. The sanitizers cannot be linked statically.
if(QUORVANE_SANITIZERS)
    set(QUORVANE_STATIC_LINK "")
elseif(QUORVANE_TARGET_PIE STREQUAL "yes")
    set(QUORVANE_STATIC_LINK -static-pie)
else()
    set(QUORVANE_STATIC_LINK -static)
endif()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
