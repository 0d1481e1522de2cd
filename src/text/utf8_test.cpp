/*
 * Checks the UTF-8 to UTF-16 decoder and the function that delivers its output in pieces. Valid
 * input is built by two small encoders that turn the same code point into both forms; ill-formed
 * input and tight buffers use bytes written out by hand. The piece tests join what the callback
 * received and compare it with a single decode into a buffer large enough for everything, so they
 * rely on the decoder tests for the correctness of that result.
 */
#include "text/utf8.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

// Encodings written out from the Unicode definitions (Tables 3-6 and 3-5),
// independently of the decoder under test.
void append_utf8(std::string &out, char32_t c) {
    const auto byte = [&out](char32_t value) { out.push_back(static_cast<char>(value)); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        // U+1F600 has the 6-bit groups 0, 1F, 18 and 0, which give F0 9F 98 80.
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

void append_utf16(std::u16string &out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        // The offset above 0x10000 has 20 bits, ten for each unit: U+1F600 leaves 0xF600, so the
        // pair is D83D DE00.
        out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
}

// Each piece holds 1 to `room` units and does not end halfway through a pair.
testing::AssertionResult pieces_fit(const std::vector<std::u16string> &pieces, std::size_t room) {
    // An empty list passes, so callers must check separately that the whole input arrived.
    for (const std::u16string &piece : pieces) {
        if (piece.empty() || piece.size() > room) {
            return testing::AssertionFailure()
                   << "a piece of " << piece.size() << " units, room " << room;
        }
        if (piece.back() >= 0xD800 && piece.back() <= 0xDBFF) {
            return testing::AssertionFailure() << "a piece ends in a high surrogate, room " << room;
        }
    }
    return testing::AssertionSuccess();
}

std::u16string decode_all(std::string_view input) {
    // Sequences of one to three bytes give one unit, four bytes give two, and an ill-formed byte
    // gives one.
    std::u16string out(input.size(), u'\0');  // never more units than bytes
    const utf16_decoding result = decode_utf8_to_utf16(input, out);
    EXPECT_EQ(result.bytes_read, input.size());
    // Drops the unused tail, which would otherwise make any text with multi-byte characters
    // compare unequal.
    out.resize(result.units_written);
    return out;
}

TEST(Utf8ToUtf16, EveryScalarValueRoundTrips) {
    std::string utf8;
    std::u16string expected;
    // All the characters go into one string, so the decoder must also find where each sequence
    // ends and the next begins.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;  // surrogates are not scalar values
        }
        append_utf8(utf8, c);
        append_utf16(expected, c);
    }
    EXPECT_TRUE(decode_all(utf8) == expected);
}

TEST(Utf8ToUtf16, EachIllFormedByteBecomesOneReplacement) {
    constexpr char16_t r = replacement_character;
    struct Case {
        std::string_view name;
        std::string_view input;
        std::u16string expected;
    };
    // After a bad byte, decoding resumes at the very next one: in C3 C3 A9 the first C3 is
    // replaced and the other two still form U+00E9. Some literals are split because a hex escape
    // would take a following letter such as A or b as another digit. The NUL case passes its
    // length, since a view made from a bare pointer would be empty.
    const std::vector<Case> cases = {
        {"lone continuation", "\x80", {r}},
        {"continuations", "\x80\xBF", {r, r}},
        {"lead bytes that never start a sequence", "\xC0\xC1\xF5\xFE\xFF", {r, r, r, r, r}},
        {"overlong two bytes", "\xC0\xAF", {r, r}},
        // Found by the fuzzer, against a decoder that took C1 for a lead byte.
        {"overlong two bytes from C1", "\xC1\xA9 ", {r, r, u' '}},
        {"overlong three bytes", "\xE0\x80\xAF", {r, r, r}},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", {r, r, r, r}},
        {"encoded high surrogate", "\xED\xA0\x80", {r, r, r}},
        {"encoded low surrogate", "\xED\xBF\xBF", {r, r, r}},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", {r, r, r, r}},
        {"truncated at the end", "\xE2\x82", {r, r}},
        {"truncated four-byte", "\xF0\x9F\x98", {r, r, r}},
        {"truncated before ASCII",
         "\xE2\x82"
         "A",
         {r, r, u'A'}},
        {"lead before a valid sequence", "\xC3\xC3\xA9", {r, u'\u00E9'}},
        {"mixed",
         "a\xC3\xA9\xFF"
         "b\xF0\x9F\x98\x80",
         {u'a', u'\u00E9', r, u'b', 0xD83D, 0xDE00}},
        {"NUL is a character", std::string_view{"\0", 1}, {u'\0'}},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(decode_all(c.input) == c.expected) << c.name;
    }
}

TEST(Utf8ToUtf16, StopsBeforeACharacterThatDoesNotFit) {
    struct Case {
        std::string_view input;
        std::size_t room;
        utf16_decoding expected;
    };
    // With "a" and a pair in room 2, the result is {1, 1}: one unit stays unused rather than
    // holding half a pair. In room 3 all 5 bytes are read.
    const std::vector<Case> cases = {
        {"ab", 0, {0, 0}},
        {"ab", 1, {1, 1}},
        {"\xF0\x9F\x98\x80", 1, {0, 0}},  // a pair needs two units
        {"a\xF0\x9F\x98\x80", 2, {1, 1}},
        {"a\xF0\x9F\x98\x80", 3, {5, 3}},
        {"\xC3\xA9\xFF", 1, {2, 1}},
    };
    for (const Case &c : cases) {
        // The string has exactly the room under test, so its size is the limit the decoder sees.
        std::u16string out(c.room, u'\0');
        const utf16_decoding result = decode_utf8_to_utf16(c.input, out);
        EXPECT_EQ(result.bytes_read, c.expected.bytes_read) << c.input << " in " << c.room;
        EXPECT_EQ(result.units_written, c.expected.units_written) << c.input << " in " << c.room;
    }
}

TEST(Utf16Pieces, NeverSplitASurrogatePair) {
    const std::string pair = "\xF0\x9F\x98\x80";  // U+1F600
    struct Case {
        std::string input;
        std::size_t room;
    };
    // In room 2 the first input must come out as "a", pair, "b", pair, pair, then "c" with U+FFFD.
    // The 8191 letters leave one free unit, so the pair moves to the second piece. The 20000
    // letters need three pieces: 8192, 8192 and 3616 units.
    const std::vector<Case> cases = {
        {"a" + pair + "b" + pair + pair + "c\xFF", 2},
        {"a" + pair + "b" + pair + pair + "c\xFF", 3},
        {"a" + pair + "b" + pair + pair + "c\xFF", 5},
        {pair + pair + pair, 3},
        // The size the Windows console writer uses, with a pair on the boundary.
        {std::string(8191, 'x') + pair + "y", 8192},
        {std::string(20000, 'x'), 8192},
    };
    for (const Case &c : cases) {
        std::u16string buffer(c.room, u'\0');
        std::vector<std::u16string> pieces;
        const std::size_t accepted =
            for_each_utf16_piece(c.input, buffer, [&pieces](std::u16string_view piece) {
                // The view points into the buffer, which the next piece overwrites, so each piece
                // is copied.
                pieces.emplace_back(piece);
                return true;
            });
        EXPECT_EQ(accepted, c.input.size());
        EXPECT_TRUE(pieces_fit(pieces, c.room));
        std::u16string joined;
        for (const std::u16string &piece : pieces) {
            joined += piece;
        }
        EXPECT_TRUE(joined == decode_all(c.input)) << "room " << c.room;
    }
}

TEST(Utf16Pieces, StopWhenAPieceIsRefused) {
    std::u16string buffer(2, u'\0');
    int calls = 0;
    // Two units at a time, the pieces would be "ab", U+00E9 with "c", and "d". The callback
    // accepts the first call and refuses the second, so "d" is never offered.
    const std::size_t accepted = for_each_utf16_piece(
        "ab\xC3\xA9"
        "cd",
        buffer, [&calls](std::u16string_view) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
    // The refused piece took 3 input bytes, and none of them count.
    EXPECT_EQ(accepted, 2U);  // only the first piece, "ab", went out
}

}  // namespace
}  // namespace quorvane::text
