#include "platform/standard_output.h"

#include <array>
#include <cstdint>

#include <windows.h>

#include "text/utf8.h"

namespace quorvane::platform {
namespace {

// WriteConsoleW on Windows 7 fails outright on large buffers, so console
// output goes out in pieces no larger than this.
constexpr std::size_t console_piece_units = 8192;

// Largest single WriteFile request; DWORD counts cap it in any case.
constexpr std::size_t file_request_bytes = std::size_t{1} << 30U;

int last_error() { return static_cast<int>(GetLastError()); }

write_outcome write_console(HANDLE console, std::string_view text) {
    std::array<char16_t, console_piece_units> buffer{};
    int error = 0;
    const std::size_t accepted =
        text::for_each_utf16_piece(text, buffer, [console, &error](std::u16string_view piece) {
            while (!piece.empty()) {
                DWORD written = 0;
                if (WriteConsoleW(console, piece.data(), static_cast<DWORD>(piece.size()), &written,
                                  nullptr) == 0) {
                    error = last_error();
                    return false;
                }
                if (written == 0) {
                    error = ERROR_WRITE_FAULT;
                    return false;
                }
                piece.remove_prefix(written);
            }
            return true;
        });
    return {accepted, error};
}

write_outcome write_file(HANDLE file, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const std::size_t request =
            text.size() - written < file_request_bytes ? text.size() - written : file_request_bytes;
        DWORD count = 0;
        if (WriteFile(file, text.data() + written, static_cast<DWORD>(request), &count, nullptr) ==
            0) {
            return {written, last_error()};
        }
        if (count == 0) {
            return {written, ERROR_WRITE_FAULT};
        }
        written += count;
    }
    return {written, 0};
}

}  // namespace

write_outcome write_standard_output(std::string_view text) noexcept {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        return {0, ERROR_INVALID_HANDLE};
    }
    // Only a console needs UTF-16; everything else gets the bytes as they are.
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) != 0) {
        return write_console(out, text);
    }
    return write_file(out, text);
}

}  // namespace quorvane::platform
