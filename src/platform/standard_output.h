#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::platform {

struct write_outcome {
    std::size_t bytes_written;
    int error;  // 0, or the system's error code: errno, or GetLastError() on Windows
};

// Hands UTF-8 text to the process's standard output as one request. A file,
// pipe or other device receives the bytes unchanged; a Windows console shows
// the characters, with U+FFFD for each byte that is not valid UTF-8.
// A missing, closed or broken standard output is reported in the outcome,
// never by a signal, a message or an exception.
[[nodiscard]] write_outcome write_standard_output(std::string_view text) noexcept;

}  // namespace quorvane::platform
