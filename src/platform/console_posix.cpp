// POSIX only: standard streams as file descriptors 1 and 2.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/file_descriptor_posix.h"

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

// Whether the process was started with a standard output (and error); set once at start.
struct GivenStreams {
    bool prepared = false;
    bool out = true;
    bool err = true;
};

GivenStreams& given() {
    static GivenStreams streams;
    return streams;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Puts /dev/null on a missing descriptor so that a file opened later cannot become it.
void occupy(int fd) {
    posix::FileDescriptor null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_device) return;
    if (null_device.get() == fd) {
        null_device.release();  // it already sits where it is wanted
    } else {
        ::dup2(null_device.get(), fd);
    }
}

}  // namespace

void prepare_standard_streams() {
    GivenStreams& streams = given();
    const bool in = is_open(STDIN_FILENO);
    streams.out = is_open(STDOUT_FILENO);
    streams.err = is_open(STDERR_FILENO);
    streams.prepared = true;
    if (!in) occupy(STDIN_FILENO);
    if (!streams.out) occupy(STDOUT_FILENO);
    if (!streams.err) occupy(STDERR_FILENO);
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

bool has_stdout() {
    if (given().prepared) return given().out;
    return is_open(STDOUT_FILENO);
}

bool write_stdout(std::string_view text) {
    if (!has_stdout()) return false;
    if (!write_all(STDOUT_FILENO, text)) return false;
    // A regular file or a terminal takes the bytes at once; fsync is not wanted here.
    return true;
}

void write_stderr(std::string_view text) {
    if (given().prepared ? !given().err : !is_open(STDERR_FILENO)) return;
    write_all(STDERR_FILENO, text);
}

}  // namespace korvane::platform
