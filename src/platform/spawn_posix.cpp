// POSIX only: fork and exec with the exec's failure carried back through a close-on-exec pipe.
#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/errors.h"

// POSIX leaves it to the program to declare this variable; PreparedChild uses it when the setup
// names no environment.
extern char** environ;

namespace korvane::platform::posix {
namespace {

// Moves a new descriptor above the standard streams, so that putting the child's streams in
// place can never overwrite it.
FileDescriptor above_standard_streams(int fd) {
    FileDescriptor owned(fd);
    if (fd > STDERR_FILENO) return owned;
    // Takes the lowest free number from 3 up. This matters when the caller runs with a standard
    // stream closed: a new descriptor may then be 1, and the child's dup2 onto 1 would destroy it.
    // The copy is close-on-exec, which the error pipe depends on.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
        throw KorvaneError(fmt::format("Cannot move a descriptor above the standard streams: {}",
                                       system_text(errno)));
    }
    return FileDescriptor(moved);
}

// Where the child failed, written to the error pipe.
enum class Stage : int { session = 1, fork, streams, directory, exec };

// Crosses the pipe as raw bytes, which works because both ends are the same program image. It must
// stay free of pointers and owning members.
struct ChildFailure {
    Stage stage;
    int error;
};

// Everything the child needs, made before fork: between fork and exec the child calls only
// async-signal-safe functions and allocates nothing.
struct PreparedChild {
    // Stores pointers into `setup` instead of copies, so `setup` must outlive this object and stay
    // unchanged. `envp` may also point into this object's own envp_storage, so a copy of the
    // object would still refer to the original.
    explicit PreparedChild(const ChildSetup& setup) {
        executable = setup.executable.c_str();
        for (const auto& argument : setup.argv) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        // A present but empty environment yields just the terminating null, so the program starts
        // with no variables; an absent one passes on the caller's.
        if (setup.environment) {
            for (const auto& entry : *setup.environment) {
                envp_storage.push_back(const_cast<char*>(entry.c_str()));
            }
            envp_storage.push_back(nullptr);
            envp = envp_storage.data();
        } else {
            envp = environ;
        }
        if (setup.shell_fallback) {
            // Built here although it is seldom used, because the child may not allocate once the
            // exec has failed.
            fallback_argv = {const_cast<char*>("sh"), const_cast<char*>(executable), nullptr};
        }
        directory = setup.working_directory.empty() ? nullptr : setup.working_directory.c_str();
        for (int i = 0; i < 3; ++i) streams[i] = setup.standard_streams[i];
        inherited = setup.inherited_descriptors;
        const long limit = ::sysconf(_SC_OPEN_MAX);
        // Bound for the descriptor loop in become_child: a limit of 1024 is used as it is, while
        // -1 (no fixed limit) or 1048576 gives 65536.
        highest_descriptor = limit > 0 && limit < 65536 ? static_cast<int>(limit) : 65536;
    }

    const char* executable;
    std::vector<char*> argv;
    std::vector<char*> envp_storage;
    char** envp;
    std::vector<char*> fallback_argv;
    const char* directory;
    int streams[3];
    std::vector<int> inherited;
    int highest_descriptor;
};

// Leaves with _exit, since exit would run the caller's exit handlers and flush its copied stdio
// buffers a second time. The report is far smaller than PIPE_BUF, so the pipe takes it in one
// piece.
[[noreturn]] void report_and_exit(int error_fd, Stage stage, int error) {
    const ChildFailure failure{stage, error};
    const ssize_t written = ::write(error_fd, &failure, sizeof failure);
    (void)written;
    ::_exit(127);
}

// The child's side after fork: streams, working directory, signals, descriptors, exec.
[[noreturn]] void become_child(const PreparedChild& child, int error_fd) {
    // A negative source leaves that stream as inherited. dup2 onto a different number clears
    // close-on-exec on the copy, so the stream survives the exec while its source can still close.
    for (int target = 0; target < 3; ++target) {
        const int source = child.streams[target];
        if (source >= 0 && ::dup2(source, target) < 0) {
            report_and_exit(error_fd, Stage::streams, errno);
        }
    }
    // Changes how relative paths resolve from here on, so a relative executable would be looked up
    // in the new directory; start_process and start_file hand over absolute paths.
    if (child.directory && ::chdir(child.directory) < 0) {
        report_and_exit(error_fd, Stage::directory, errno);
    }
    // Signals ignored or blocked here must not stay so in the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::sigaction(SIGXFSZ, &default_action, nullptr);
    // Only the standard streams and the descriptors named for it are handed on; every other
    // descriptor closes on exec.
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
#endif
    {
        // Marks descriptors instead of closing them, because error_fd is among them and must still
        // carry a report if the exec fails. Where close_range exists, the loop runs only after
        // that call failed.
        for (int fd = STDERR_FILENO + 1; fd < child.highest_descriptor; ++fd) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
    // Must follow the marking above, which would set the flag again. The flag belongs to this
    // process's descriptor table, so the caller's own descriptor keeps its setting.
    for (const int fd : child.inherited) ::fcntl(fd, F_SETFD, 0);
    ::execve(child.executable, child.argv.data(), child.envp);
    // ENOEXEC means the file was found and may be executed, but its format is not recognised. If
    // the shell cannot be started either, errno below is that of the second exec.
    if (errno == ENOEXEC && !child.fallback_argv.empty()) {
        ::execve("/bin/sh", const_cast<char**>(child.fallback_argv.data()), child.envp);
    }
    report_and_exit(error_fd, Stage::exec, errno);
}

void wait_ignoring_interrupts(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

// Reads the child's report; none when the pipe closed without one (the exec succeeded).
std::optional<ChildFailure> read_failure(int fd) {
    ChildFailure failure{};
    auto* bytes = reinterpret_cast<char*>(&failure);
    size_t got = 0;
    // Blocks until a full report arrives or the last write end closes. A successful exec closes it
    // through close-on-exec, so read returns 0 with nothing received and the result is none.
    while (got < sizeof failure) {
        const ssize_t n = ::read(fd, bytes + got, sizeof failure - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof failure) return std::nullopt;
    return failure;
}

[[noreturn]] void throw_child_failure(const ChildFailure& failure, const ChildSetup& setup,
                                      const std::string& what) {
    const std::string text = system_text(failure.error);
    switch (failure.stage) {
        case Stage::session:
            throw KorvaneError(fmt::format("Cannot start {}: no new session: {}", what, text));
        case Stage::fork:
            throw KorvaneError(fmt::format("Cannot start {}: no new process: {}", what, text));
        case Stage::streams:
            throw KorvaneError(
                fmt::format("Cannot start {}: its standard streams cannot be set: {}", what, text));
        case Stage::directory:
            throw KorvaneError(
                fmt::format("Cannot start {}: cannot enter the working directory "
                            "'{}': {}",
                            what, setup.working_directory, text));
        case Stage::exec:
        // Shares the exec message, so that a value outside the enumeration still ends in a throw,
        // as [[noreturn]] demands.
        default:
            throw KorvaneError(fmt::format("Cannot start {}: {}", what, text));
    }
}

// Returns once the program has been executed or has failed to start. The child, and for a detached
// start the grandchild too, reports through one pipe, and the caller turns the report into an
// exception.
pid_t spawn(const ChildSetup& setup, const std::string& what, bool detached) {
    if (setup.executable.empty() || setup.argv.empty()) {
        throw KorvaneError(fmt::format("Cannot start {}: no program given", what));
    }
    // Must be built before the fork: in a threaded caller another thread may hold the allocator's
    // lock at that moment, and the child would wait for it forever.
    const PreparedChild child(setup);
    Pipe errors = make_pipe();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw KorvaneError(
            fmt::format("Cannot start {}: no new process: {}", what, system_text(errno)));
    }
    if (pid == 0) {
        const int error_fd = errors.write_end.get();
        if (detached) {
            // A session of its own, then a grandchild that is reparented when this one ends.
            if (::setsid() < 0) report_and_exit(error_fd, Stage::session, errno);
            const pid_t grandchild = ::fork();
            if (grandchild < 0) report_and_exit(error_fd, Stage::fork, errno);
            // The middle process ends at once, so the caller's wait below is short and the
            // grandchild is never the caller's to reap.
            if (grandchild > 0) ::_exit(0);
        }
        become_child(child, error_fd);
    }
    // Has to happen before read_failure: while the caller holds a write end itself, the pipe never
    // reaches its end and the read would block after a successful exec.
    errors.write_end.reset();
    int status = 0;
    // Waiting before reading cannot deadlock, because the small report fits in the pipe without a
    // reader.
    if (detached) wait_ignoring_interrupts(pid, &status);
    if (auto failure = read_failure(errors.read_end.get())) {
        // A direct child that failed is reaped here, since the exception keeps its pid from the
        // caller and it would stay a zombie.
        if (!detached) wait_ignoring_interrupts(pid, &status);
        throw_child_failure(*failure, setup, what);
    }
    // For a detached start this is the pid of the middle process, already reaped, which is why
    // spawn_detached drops it. For a direct child the caller still has to reap it, as
    // wait_for_child does.
    return pid;
}

}  // namespace

Pipe make_pipe() {
    int fds[2];
    // Setting the flag in the same call leaves no gap in which another thread's fork and exec
    // could carry the ends into an unrelated program, which would hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        throw KorvaneError(fmt::format("Cannot create a pipe: {}", system_text(errno)));
    }
    // Both ends get an owner before either is moved, because above_standard_streams can throw.
    FileDescriptor read_end(fds[0]);
    FileDescriptor write_end(fds[1]);
    return Pipe{above_standard_streams(read_end.release()),
                above_standard_streams(write_end.release())};
}

FileDescriptor open_null_device() {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw KorvaneError(fmt::format("Cannot open '/dev/null': {}", system_text(errno)));
    }
    return above_standard_streams(fd);
}

void spawn_detached(const ChildSetup& setup, const std::string& what) { spawn(setup, what, true); }

pid_t spawn_child(const ChildSetup& setup, const std::string& what) {
    return spawn(setup, what, false);
}

// Returns the raw wait status, not the exit code: on Linux exit code 3 arrives as 768, so decode
// it with WIFEXITED and WEXITSTATUS. It reaps the child, so call it once per pid.
int wait_for_child(pid_t pid, const std::string& what) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) return status;
        if (errno != EINTR) {
            throw KorvaneError(
                fmt::format("Cannot wait for {} to end: {}", what, system_text(errno)));
        }
    }
}

}  // namespace korvane::platform::posix
