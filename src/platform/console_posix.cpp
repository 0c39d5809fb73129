// POSIX only: standard streams as file descriptors 1 and 2.
#include "platform/console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace korvane::platform {
namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

bool has_stdout() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

bool write_stdout(std::string_view text) {
    if (!has_stdout()) return false;
    if (!write_all(STDOUT_FILENO, text)) return false;
    // A regular file or a terminal takes the bytes at once; fsync is not wanted here.
    return true;
}

void write_stderr(std::string_view text) {
    if (::fcntl(STDERR_FILENO, F_GETFD) == -1) return;
    write_all(STDERR_FILENO, text);
}

}  // namespace korvane::platform
