#include "platform/standard_output.h"

#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace quorvane::platform {
namespace {

// Blocks, without using the processor, until `fd` takes more bytes; 0 then.
// Otherwise the error that ends the output: a reader that has gone away
// (POLLERR) or a device that has hung up (POLLHUP) can never take them.
int wait_until_writable(int fd) {
    pollfd request{fd, POLLOUT, 0};
    while (::poll(&request, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    if ((request.revents & POLLNVAL) != 0) {
        return EBADF;
    }
    if ((request.revents & POLLOUT) == 0) {
        return EPIPE;
    }
    return 0;
}

}  // namespace

write_outcome write_standard_output(std::string_view text) noexcept {
    // A reader that has gone away must show up as EPIPE, and a file-size
    // limit as EFBIG, not end the process.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN);

    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Standard output may be non-blocking: its open file description
            // is shared with whoever gave it to us. A full pipe or terminal
            // then refuses for now, not for good; giving up would lose the
            // rest of the banner.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const int error = wait_until_writable(STDOUT_FILENO);
                if (error != 0) {
                    return {written, error};
                }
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
