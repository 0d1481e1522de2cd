// libFuzzer target for formatted_size and format_to: any pattern, up to
// three arguments, any buffer room. The result is held to a naive expansion
// written apart from format.h.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "text/format.h"

namespace {

// One character of the pattern at a time: "%s" takes the next argument (or
// nothing when none is left), "%%" is a percent sign, anything else stands
// for itself. Arguments are appended as they are, never looked into.
std::string naive_expansion(std::string_view pattern, const std::vector<std::string> &arguments) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const bool directive = pattern[i] == '%' && i + 1 < pattern.size();
        if (directive && pattern[i + 1] == 's') {
            if (next < arguments.size()) {
                out += arguments[next++];
            }
            ++i;
        } else if (directive && pattern[i + 1] == '%') {
            out += '%';
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider provider{data, size};
    const auto argument_count = provider.ConsumeIntegralInRange<std::size_t>(0, 3);
    const auto room = provider.ConsumeIntegral<std::uint16_t>();
    std::vector<std::string> arguments;
    for (std::size_t i = 0; i < argument_count; ++i) {
        arguments.push_back(provider.ConsumeRandomLengthString());
    }
    const std::string pattern = provider.ConsumeRemainingBytesAsString();

    std::vector<std::string_view> views{arguments.begin(), arguments.end()};
    const std::string expected = naive_expansion(pattern, arguments);

    const std::size_t needed = quorvane::text::formatted_size(pattern, views);
    require(needed == expected.size());

    // Exactly sized heap buffers, so AddressSanitizer sees any write past them.
    const auto whole = std::make_unique<char[]>(needed);
    require(quorvane::text::format_to({whole.get(), needed}, pattern, views) == needed);
    require(std::string_view(whole.get(), needed) == expected);

    // Less room: the same bytes, cut short.
    const std::size_t smaller = needed == 0 ? 0 : room % needed;
    const auto part = std::make_unique<char[]>(smaller);
    require(quorvane::text::format_to({part.get(), smaller}, pattern, views) == smaller);
    require(std::string_view(part.get(), smaller) == std::string_view(expected).substr(0, smaller));
    return 0;
}
