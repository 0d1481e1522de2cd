# Every Windows executable of the project, tests included, is a static x86-64
# console program that declares Windows 7 (6.1) as the least it runs on, with
# ASLR and DEP on. Static linking keeps the imports to KERNEL32 and msvcrt,
# which every Windows has.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(
    -static
    LINKER:--major-os-version,6,--minor-os-version,1
    LINKER:--major-subsystem-version,6,--minor-subsystem-version,1
    LINKER:--dynamicbase,--high-entropy-va,--nxcompat)
