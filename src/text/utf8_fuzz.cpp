// libFuzzer target for decode_utf8_to_utf16 and for_each_utf16_piece.
//
// The first input byte is the output room (0 to 255 units), the rest is the
// UTF-8 to decode. The decoder is held to a reference written apart from
// utf8.cpp, straight from the table of well-formed byte sequences in the
// Unicode standard (Table 3-7).
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace {

// One row of Table 3-7: a code point range and the range of each byte.
struct byte_range {
    std::uint8_t low;
    std::uint8_t high;
};

struct well_formed_row {
    std::size_t length;
    std::array<byte_range, 4> bytes;
};

constexpr std::array<well_formed_row, 9> table_3_7{{
    {1, {{{0x00, 0x7F}}}},
    {2, {{{0xC2, 0xDF}, {0x80, 0xBF}}}},
    {3, {{{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {3, {{{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}}},
    {3, {{{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}}},
    {4, {{{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}}},
}};

// The length of the row of Table 3-7 that the front of `bytes` matches, or 0.
std::size_t matching_row_length(std::span<const std::uint8_t> bytes) {
    for (const well_formed_row &row : table_3_7) {
        if (bytes.size() < row.length) {
            continue;
        }
        bool matches = true;
        for (std::size_t i = 0; i < row.length && matches; ++i) {
            matches = bytes[i] >= row.bytes.at(i).low && bytes[i] <= row.bytes.at(i).high;
        }
        if (matches) {
            return row.length;
        }
    }
    return 0;
}

// What the reference makes of one character of the input.
struct character {
    std::size_t bytes;              // input bytes it takes
    std::array<char16_t, 2> units;  // its UTF-16
    std::size_t unit_count;         // 1 or 2
    bool replaced;                  // an ill-formed byte
};

// The code point of a well-formed sequence: the payload bits of each byte,
// most significant first (lead: 7, 5, 4 or 3 bits; the others: 6 bits).
char32_t code_point(std::span<const std::uint8_t> sequence) {
    constexpr std::array<unsigned, 5> lead_payload_bits{0, 7, 5, 4, 3};
    char32_t value = sequence[0] & ((1U << lead_payload_bits.at(sequence.size())) - 1U);
    for (const std::uint8_t byte : sequence.subspan(1)) {
        value = value * 64 + (byte - 0x80U);
    }
    return value;
}

std::vector<character> reference_decode(std::span<const std::uint8_t> input) {
    std::vector<character> characters;
    std::size_t at = 0;
    while (at < input.size()) {
        const std::size_t length = matching_row_length(input.subspan(at));
        if (length == 0) {
            characters.push_back({1, {u'\uFFFD', 0}, 1, true});
            at += 1;
            continue;
        }
        const char32_t value = code_point(input.subspan(at, length));
        if (value > 0xFFFF) {
            const char32_t above = value - 0x10000;
            characters.push_back({length,
                                  {static_cast<char16_t>(0xD800 + above / 0x400),
                                   static_cast<char16_t>(0xDC00 + above % 0x400)},
                                  2,
                                  false});
        } else {
            characters.push_back({length, {static_cast<char16_t>(value), 0}, 1, false});
        }
        at += length;
    }
    return characters;
}

// UTF-16 back to UTF-8, for well-formed input only.
std::vector<std::uint8_t> encode_utf8(std::span<const char16_t> units) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t value = units[i];
        if (value >= 0xD800 && value <= 0xDBFF && i + 1 < units.size()) {
            value = 0x10000 + (value - 0xD800) * 0x400 + (units[++i] - 0xDC00U);
        }
        if (value < 0x80) {
            bytes.push_back(static_cast<std::uint8_t>(value));
        } else if (value < 0x800) {
            bytes.push_back(static_cast<std::uint8_t>(0xC0 | (value >> 6U)));
            bytes.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x3FU)));
        } else if (value < 0x10000) {
            bytes.push_back(static_cast<std::uint8_t>(0xE0 | (value >> 12U)));
            bytes.push_back(static_cast<std::uint8_t>(0x80 | ((value >> 6U) & 0x3FU)));
            bytes.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x3FU)));
        } else {
            bytes.push_back(static_cast<std::uint8_t>(0xF0 | (value >> 18U)));
            bytes.push_back(static_cast<std::uint8_t>(0x80 | ((value >> 12U) & 0x3FU)));
            bytes.push_back(static_cast<std::uint8_t>(0x80 | ((value >> 6U) & 0x3FU)));
            bytes.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x3FU)));
        }
    }
    return bytes;
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> all{data, size};
    if (all.empty()) {
        return 0;
    }
    const std::size_t room = all[0];
    const std::span<const std::uint8_t> bytes = all.subspan(1);
    // The decoder takes chars; libFuzzer hands out bytes.
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
    const std::string_view input{reinterpret_cast<const char *>(bytes.data()), bytes.size()};

    const std::vector<character> expected = reference_decode(bytes);
    std::vector<char16_t> expected_units;
    std::size_t replaced = 0;
    for (const character &c : expected) {
        expected_units.insert(expected_units.end(), c.units.begin(),
                              c.units.begin() + static_cast<std::ptrdiff_t>(c.unit_count));
        replaced += c.replaced ? 1 : 0;
    }

    // With room for everything: every byte read, the reference's units.
    // Exactly sized heap buffers, so AddressSanitizer sees any access past them.
    const auto whole = std::make_unique<char16_t[]>(bytes.size());
    const std::span<char16_t> whole_output{whole.get(), bytes.size()};
    const auto decoded = quorvane::text::decode_utf8_to_utf16(input, whole_output);
    require(decoded.bytes_read == bytes.size());
    require(decoded.units_written == expected_units.size());
    require(std::equal(expected_units.begin(), expected_units.end(), whole.get()));
    std::size_t replacements = 0;
    for (std::size_t i = 0; i < decoded.units_written; ++i) {
        replacements += whole_output[i] == u'\uFFFD' ? 1 : 0;
    }
    // U+FFFD is also a character of its own, EF BF BD; count only the others.
    std::size_t encoded_replacements = 0;
    for (const character &c : expected) {
        encoded_replacements += !c.replaced && c.units[0] == u'\uFFFD' ? 1 : 0;
    }
    require(replacements == replaced + encoded_replacements);
    if (replaced == 0) {
        const std::vector<std::uint8_t> again =
            encode_utf8(whole_output.first(decoded.units_written));
        require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    }

    // With `room` units: a prefix of the whole that stops at a character's
    // end, before the first character that does not fit.
    const auto limited = std::make_unique<char16_t[]>(room);
    const auto part =
        quorvane::text::decode_utf8_to_utf16(input, std::span<char16_t>{limited.get(), room});
    require(part.units_written <= room && part.bytes_read <= bytes.size());
    require(std::equal(limited.get(), limited.get() + part.units_written, whole.get()));
    std::size_t read = 0;
    std::size_t written = 0;
    for (const character &c : expected) {
        if (written + c.unit_count > room) {
            break;
        }
        read += c.bytes;
        written += c.unit_count;
    }
    require(part.bytes_read == read && part.units_written == written);

    // In pieces of 2 to 16 units: the same units, no piece ending in a high
    // surrogate, every byte accepted.
    for (std::size_t piece_room = 2; piece_room <= 16; ++piece_room) {
        const auto buffer = std::make_unique<char16_t[]>(piece_room);
        std::vector<char16_t> joined;
        bool well_cut = true;
        const std::size_t accepted = quorvane::text::for_each_utf16_piece(
            input, std::span<char16_t>{buffer.get(), piece_room}, [&](std::u16string_view piece) {
                well_cut = well_cut && !piece.empty() && piece.size() <= piece_room &&
                           !is_high_surrogate(piece.back());
                joined.insert(joined.end(), piece.begin(), piece.end());
                return true;
            });
        require(well_cut && accepted == bytes.size());
        require(joined == expected_units);
    }
    return 0;
}
