#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "text/slice.h"

namespace quorvane::text {

inline constexpr char16_t replacement_character = u'\uFFFD';

struct utf16_decoding {
    std::size_t bytes_read;
    std::size_t units_written;
};

// Decodes UTF-8 from the front of `input` into UTF-16 in `output`, stopping
// at the end of the input or before the first character whose units do not
// all fit, so a surrogate pair is never split.
//
// One U+FFFD per byte: each byte that is not part of a well-formed sequence
// (stray continuation, truncated or overlong sequence, encoded surrogate,
// value beyond U+10FFFF) becomes one U+FFFD of its own. The rule is the
// simplest to state and to check, and it shows a reader how many bytes were
// bad; it is not the "maximal subpart" practice of many other decoders.
//
// The Windows resource script spells the version with the same rules, in
// CMake: quorvane_utf16_rc_escapes() in cmake/WindowsResources.cmake. A test
// (tests/build/utf16_escapes_test.cmake) holds the two to the same answers.
[[nodiscard]] utf16_decoding decode_utf8_to_utf16(std::string_view input,
                                                  std::span<char16_t> output) noexcept;

// Hands the UTF-16 form of `input` to `write_piece` in pieces of at most
// `buffer.size()` units (at least 2), never splitting a surrogate pair.
// `write_piece` takes a std::u16string_view and returns false to stop.
// Returns the number of input bytes whose pieces were all accepted.
template <class WritePiece>
std::size_t for_each_utf16_piece(std::string_view input, std::span<char16_t> buffer,
                                 WritePiece &&write_piece) {
    std::size_t accepted = 0;
    while (accepted < input.size()) {
        const utf16_decoding piece = decode_utf8_to_utf16(drop_front(input, accepted), buffer);
        if (piece.bytes_read == 0 ||
            !write_piece(std::u16string_view{buffer.data(), piece.units_written})) {
            break;
        }
        accepted += piece.bytes_read;
    }
    return accepted;
}

}  // namespace quorvane::text
