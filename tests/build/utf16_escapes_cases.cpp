// Prints, for a broad set of byte strings, the resource-script escapes of
// what decode_utf8_to_utf16 makes of them: one line per case, "<input in
// hex> <\xNNNN escapes>". utf16_escapes_test.cmake compares each line with
// what quorvane_utf16_rc_escapes (cmake/WindowsResources.cmake), the
// decoder's twin on the CMake side, makes of the same input.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace {

// The low `Digits` hex digits of `value`, in lower case.
template <int Digits>
void append_hex(std::string &out, unsigned value) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    for (int shift = (Digits - 1) * 4; shift >= 0; shift -= 4) {
        out.push_back(hex_digits[(value >> static_cast<unsigned>(shift)) & 0xFU]);
    }
}

void print_case(const std::string &input) {
    std::vector<char16_t> units(input.size() * 2 + 1);
    const auto decoded = quorvane::text::decode_utf8_to_utf16(input, units);
    std::string line;
    for (const char byte : input) {
        append_hex<2>(line, static_cast<unsigned char>(byte));
    }
    line.push_back(' ');
    for (std::size_t i = 0; i < decoded.units_written; ++i) {
        line += "\\x";
        append_hex<4>(line, units[i]);
    }
    line.push_back('\n');
    (void)std::fputs(line.c_str(), stdout);
}

// Bytes at the edges of the ranges UTF-8's rules draw.
constexpr std::array<std::uint8_t, 26> edges{0x00, 0x41, 0x7F, 0x80, 0x81, 0x8F, 0x90, 0x9F, 0xA0,
                                             0xA1, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                             0xED, 0xEE, 0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};

std::string bytes(std::initializer_list<unsigned> values) {
    std::string text;
    for (const unsigned value : values) {
        text.push_back(static_cast<char>(value));
    }
    return text;
}

}  // namespace

int main() {
    for (unsigned first = 0; first < 256; ++first) {
        print_case(bytes({first}));
    }
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            print_case(bytes({first, second}));
        }
    }
    for (const unsigned first : edges) {
        for (const unsigned second : edges) {
            for (const unsigned third : edges) {
                print_case(bytes({first, second, third}));
            }
        }
    }
    // Four bytes: every lead that starts a four-byte sequence and its
    // neighbours, followed by edges.
    for (const unsigned first : {0xEFU, 0xF0U, 0xF1U, 0xF3U, 0xF4U, 0xF5U}) {
        for (const unsigned second : edges) {
            for (const unsigned third : {0x41U, 0x80U, 0xBFU, 0xC0U}) {
                for (const unsigned fourth : {0x7FU, 0x80U, 0xBFU, 0xC0U, 0xF0U}) {
                    print_case(bytes({first, second, third, fourth}));
                }
            }
        }
    }
    // And a fixed pseudo-random sample of three and four bytes.
    std::uint32_t state = 12345;
    const auto next_byte = [&state] {
        state = state * 1103515245U + 12345U;
        return (state >> 16U) & 0xFFU;
    };
    for (int i = 0; i < 4000; ++i) {
        const unsigned a = next_byte();
        const unsigned b = next_byte();
        const unsigned c = next_byte();
        print_case(i % 2 == 0 ? bytes({a, b, c}) : bytes({a, b, c, next_byte()}));
    }
}
