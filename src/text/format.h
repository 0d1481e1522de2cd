#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

#include "text/slice.h"

namespace quorvane::text {

// Expands a printf-like pattern with text arguments. Only the pattern is
// interpreted: "%s" takes the next argument, "%%" is one percent sign, and any
// other '%' stands for itself. Arguments are copied byte for byte, so a "%s"
// inside an argument stays as it is. A "%s" with no argument left expands to
// nothing; arguments beyond the last "%s" are ignored.
//
// Both functions are constexpr so that a caller can size its buffer at
// compile time and format without touching the heap.

namespace detail {

// Walks the pattern once, handing each run of output bytes to `emit`.
template <class Emit>
constexpr void expand(std::string_view pattern, std::span<const std::string_view> arguments,
                      Emit &&emit) {
    std::size_t next_argument = 0;
    std::size_t literal_start = 0;
    std::size_t i = 0;
    while (i < pattern.size()) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            ++i;
            continue;
        }
        const char directive = pattern[i + 1];
        if (directive != 's' && directive != '%') {
            ++i;
            continue;
        }
        emit(take_front(drop_front(pattern, literal_start), i - literal_start));
        if (directive == '%') {
            emit(take_front(drop_front(pattern, i), 1));
        } else if (next_argument < arguments.size()) {
            emit(arguments[next_argument++]);
        }
        i += 2;
        literal_start = i;
    }
    emit(drop_front(pattern, literal_start));
}

}  // namespace detail

// The number of bytes the expansion takes.
[[nodiscard]] constexpr std::size_t formatted_size(
    std::string_view pattern, std::span<const std::string_view> arguments) noexcept {
    std::size_t size = 0;
    detail::expand(pattern, arguments, [&size](std::string_view piece) { size += piece.size(); });
    return size;
}

// Writes the expansion into `out`, cut short if `out` is too small, and
// returns the number of bytes written.
constexpr std::size_t format_to(std::span<char> out, std::string_view pattern,
                                std::span<const std::string_view> arguments) noexcept {
    std::size_t written = 0;
    detail::expand(pattern, arguments, [&out, &written](std::string_view piece) {
        const std::size_t room = out.size() - written;
        const std::size_t count = piece.size() < room ? piece.size() : room;
        std::copy_n(piece.begin(), count, out.subspan(written).begin());
        written += count;
    });
    return written;
}

}  // namespace quorvane::text
