#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane::text {

// Substrings without std::string_view::substr's throwing path, which would
// bring the C++ exception runtime into the program for nothing. The caller
// keeps `count` within `text`.

// `text` without its first `count` bytes.
[[nodiscard]] constexpr std::string_view drop_front(std::string_view text,
                                                    std::size_t count) noexcept {
    text.remove_prefix(count);
    return text;
}

// The first `count` bytes of `text`.
[[nodiscard]] constexpr std::string_view take_front(std::string_view text,
                                                    std::size_t count) noexcept {
    text.remove_suffix(text.size() - count);
    return text;
}

}  // namespace quorvane::text
