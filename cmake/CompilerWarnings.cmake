# Warnings are errors in the project's own code, on both targets. Third-party
# code (GoogleTest) is built without them.
add_library(quorvane_warnings INTERFACE)
target_compile_options(quorvane_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror)
