#include "platform/standard_output.h"

#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace quorvane::platform {

write_outcome write_standard_output(std::string_view text) noexcept {
    // A reader that has gone away must show up as EPIPE, not end the process.
    (void)std::signal(SIGPIPE, SIG_IGN);

    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {written, errno};
        }
        if (count == 0) {
            return {written, EIO};  // no progress: retrying would spin
        }
        written += static_cast<std::size_t>(count);
    }
    return {written, 0};
}

}  // namespace quorvane::platform
