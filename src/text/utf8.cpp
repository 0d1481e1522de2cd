#include "text/utf8.h"

#include <cstdint>

#include "text/slice.h"

namespace quorvane::text {
namespace {

constexpr bool is_continuation(std::uint8_t byte) { return (byte & 0xC0U) == 0x80U; }

// The well-formed sequences, by lead byte: how long the sequence is and which
// values its second byte may take. The narrower second-byte ranges are what
// rule out overlong forms, surrogates and values beyond U+10FFFF.
struct sequence_shape {
    std::size_t length;  // 0: the byte cannot start a sequence
    std::uint8_t second_min;
    std::uint8_t second_max;
};

constexpr sequence_shape shape_of(std::uint8_t lead) {
    if (lead < 0x80U) {
        return {1, 0, 0};
    }
    if (lead >= 0xC2U && lead <= 0xDFU) {
        return {2, 0x80U, 0xBFU};
    }
    if (lead == 0xE0U) {
        return {3, 0xA0U, 0xBFU};
    }
    if (lead == 0xEDU) {
        return {3, 0x80U, 0x9FU};
    }
    if (lead >= 0xE1U && lead <= 0xEFU) {
        return {3, 0x80U, 0xBFU};
    }
    if (lead == 0xF0U) {
        return {4, 0x90U, 0xBFU};
    }
    if (lead >= 0xF1U && lead <= 0xF3U) {
        return {4, 0x80U, 0xBFU};
    }
    if (lead == 0xF4U) {
        return {4, 0x80U, 0x8FU};
    }
    return {0, 0, 0};
}

// The length of the well-formed sequence at the front of `bytes`, or 0.
std::size_t well_formed_length(std::string_view bytes) {
    const auto lead = static_cast<std::uint8_t>(bytes[0]);
    const sequence_shape shape = shape_of(lead);
    if (shape.length <= 1 || bytes.size() < shape.length) {
        return shape.length == 1 ? 1 : 0;
    }
    const auto second = static_cast<std::uint8_t>(bytes[1]);
    if (second < shape.second_min || second > shape.second_max) {
        return 0;
    }
    for (std::size_t i = 2; i < shape.length; ++i) {
        if (!is_continuation(static_cast<std::uint8_t>(bytes[i]))) {
            return 0;
        }
    }
    return shape.length;
}

char32_t scalar_value(std::string_view sequence) {
    // The lead byte of an n-byte sequence carries its value in the low 7 - n bits.
    const unsigned lead_bits = sequence.size() == 1 ? 0x7FU : 0xFFU >> (sequence.size() + 1);
    char32_t value = static_cast<std::uint8_t>(sequence[0]) & lead_bits;
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        value = (value << 6U) | (static_cast<std::uint8_t>(sequence[i]) & 0x3FU);
    }
    return value;
}

}  // namespace

// The resource script's escapes follow the same rules: its twin is
// quorvane_utf16_rc_escapes() in cmake/WindowsResources.cmake (see utf8.h).
utf16_decoding decode_utf8_to_utf16(std::string_view input, std::span<char16_t> output) noexcept {
    std::size_t read = 0;
    std::size_t written = 0;
    while (read < input.size()) {
        const std::size_t length = well_formed_length(drop_front(input, read));
        const char32_t value = length == 0
                                   ? char32_t{replacement_character}
                                   : scalar_value(take_front(drop_front(input, read), length));
        if (value < 0x10000U) {
            if (output.size() - written < 1) {
                break;
            }
            output[written++] = static_cast<char16_t>(value);
        } else {
            if (output.size() - written < 2) {
                break;
            }
            const char32_t offset = value - 0x10000U;
            output[written++] = static_cast<char16_t>(0xD800U + (offset >> 10U));
            output[written++] = static_cast<char16_t>(0xDC00U + (offset & 0x3FFU));
        }
        read += length == 0 ? 1 : length;
    }
    return {read, written};
}

}  // namespace quorvane::text
