// The floor for the start-up benchmark: the least a Linux program can do to
// print the banner, one write and one exit system call, with no C library
// and no start-up code. Built only by `make bench`; never shipped.

namespace {

constexpr char banner[] = "Quorvane Agent dev\n";

long system_call(long number, long first, long second, long third) {
    long result = 0;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(first), "S"(second), "d"(third)
                 : "rcx", "r11", "memory");
    return result;
}

}  // namespace

extern "C" [[noreturn]] void _start() {
    constexpr long write_call = 1;
    constexpr long exit_group_call = 231;
    system_call(write_call, 1, reinterpret_cast<long>(banner), sizeof banner - 1);
    system_call(exit_group_call, 0, 0, 0);
    __builtin_unreachable();
}
