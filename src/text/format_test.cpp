/*
 * Checks format_to and formatted_size against expansions written out by hand. The table cases go
 * through a helper that sizes a string with one function and fills it with the other, so they also
 * hold the two to the same length. The truncation test calls format_to directly, with less room
 * than the text needs or exactly enough.
 */
#include "text/format.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::text {
namespace {

std::string expand(std::string_view pattern, const std::vector<std::string_view> &arguments) {
    // A size that is too large makes format_to return less than out.size(); one that is too small
    // cuts the text, and the caller's comparison fails.
    std::string out(formatted_size(pattern, arguments), '\0');
    EXPECT_EQ(format_to(out, pattern, arguments), out.size());
    return out;
}

TEST(Format, ExpandsOnlyThePattern) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view pattern;
        std::vector<std::string_view> arguments;
        std::string_view expected;
    };
    // The sv suffix keeps the bytes after an embedded NUL, where a plain literal would end.
    const std::vector<Case> cases = {
        {"Quorvane Agent %s\n", {"dev"}, "Quorvane Agent dev\n"},
        {"Quorvane Agent %s\n", {""}, "Quorvane Agent \n"},
        // Arguments are data: directives inside them are copied, not expanded.
        {"Quorvane Agent %s\n", {"%s %d %% %n"}, "Quorvane Agent %s %d %% %n\n"},
        // Arguments carry their own length: embedded NULs and invalid UTF-8 survive.
        {"<%s>", {"a\0b\xC0\xAF"sv}, "<a\0b\xC0\xAF>"sv},
        {"%s%s|%s", {"a", "b", "c"}, "ab|c"},
        {"100%% %s", {"x"}, "100% x"},
        // Anything but %s and %% stands for itself, a trailing '%' too.
        {"%d %x %", {"unused"}, "%d %x %"},
        {"%s and %s", {"one"}, "one and "},
        {"no directives", {"ignored"}, "no directives"},
        {"", {}, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(expand(c.pattern, c.arguments), c.expected) << "pattern: " << c.pattern;
    }
}

TEST(Format, StopsAtTheEndOfTheBuffer) {
    const std::array<std::string_view, 1> arguments{"dev"};
    // The full text is 15 + 3 + 1 = 19 bytes, so the last round fits exactly and room 16 cuts
    // inside the argument, after "d".
    for (std::size_t room = 0; room <= 19; ++room) {
        // One byte more than the longest output, so at least one '#' remains to reveal an overrun.
        std::string out(20, '#');
        const std::size_t written =
            format_to(std::span{out.data(), room}, "Quorvane Agent %s\n", arguments);
        EXPECT_EQ(written, room);
        EXPECT_EQ(out.substr(0, room), std::string_view{"Quorvane Agent dev\n"}.substr(0, room));
        EXPECT_EQ(out.substr(room), std::string(20 - room, '#')) << "wrote past " << room;
    }
}

}  // namespace
}  // namespace quorvane::text
