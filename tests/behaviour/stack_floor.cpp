// The yardstick of the small-stack test: a one-line C program, built and
// linked as the agent is.
#include <cstdio>

int main() { return std::puts("Quorvane Agent dev") < 0 ? 1 : 0; }
