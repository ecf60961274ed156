#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "platform/environment.hpp"
#include "platform/os_error.hpp"
#include "platform/stop_wake.hpp"

extern char** environ;

namespace kestrin::platform {

namespace {

constexpr std::string_view kStopped = "Process stopped";

struct FileActions {
    posix_spawn_file_actions_t actions;
    int init_error;
    FileActions() : init_error(posix_spawn_file_actions_init(&actions)) {}
    ~FileActions() {
        if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    int init_error;
    SpawnAttr() : init_error(posix_spawnattr_init(&attr)) {}
    ~SpawnAttr() {
        if (init_error == 0) posix_spawnattr_destroy(&attr);
    }
};

bool has_nul(std::string_view s) {
    return s.find('\0') != std::string_view::npos;
}

// The inherited environment with the given variables added or replaced, less the variables the
// program set for itself (they were meant for the libraries it loads, not for its children).
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    const std::vector<std::string> own = own_env_names();
    std::set<std::string_view> names(own.begin(), own.end());
    for (const auto& [name, value] : extra) names.insert(name);
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto name = entry.substr(0, eq);
        if (names.contains(name)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
    return out;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

pid_t wait_pid(pid_t pid, int* status, int flags) {
    pid_t r;
    do {
        r = ::waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}

// The child leads a process group of its own, so that what it started itself (the
// commands of a shell line) ends with it instead of running on without it.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    wait_pid(pid, &status, 0);
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Why a wait ended before the child's exit status was in.
struct Interruption {
    std::string text;
    // Set when the child can no longer be waited for (there is nothing left to kill).
    bool child_gone = false;
};

Interruption stopped_wait() {
    return Interruption{std::string(kStopped)};
}

// Appends what the ready pipes hold to their sinks; a pipe at its end is closed.
// `on_stdout`, when given, sees each piece of standard output as it is read.
void read_ready(const std::array<pollfd, 3>& fds, nfds_t n, const int (&which)[3],
                std::array<UniqueFd*, 2> pipes, std::array<std::string*, 2> sinks, std::vector<char>& buf,
                const std::function<void(std::string_view)>& on_stdout) {
    for (nfds_t k = 0; k < n; ++k) {
        if (which[k] < 0 || fds[k].revents == 0) continue;
        UniqueFd& fd = *pipes[static_cast<std::size_t>(which[k])];
        const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
        if (got > 0) {
            sinks[static_cast<std::size_t>(which[k])]->append(buf.data(), static_cast<std::size_t>(got));
            if (which[k] == 0 && on_stdout)
                on_stdout(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd.reset();  // end of output (or an unreadable pipe)
        }
    }
}

// Reads standard output and standard error together until both are at their end.
std::optional<Interruption> drain_pipes(std::array<UniqueFd*, 2> pipes, std::array<std::string*, 2> sinks,
                                        int wake, const std::stop_token& stop,
                                        const std::function<void(std::string_view)>& on_stdout) {
    std::vector<char> buf(64 * 1024);
    while (pipes[0]->get() >= 0 || pipes[1]->get() >= 0) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int which[3] = {-1, -1, -1};
        for (int i = 0; i < 2; ++i) {
            if (pipes[static_cast<std::size_t>(i)]->get() >= 0) {
                fds[n] = pollfd{pipes[static_cast<std::size_t>(i)]->get(), POLLIN, 0};
                which[n++] = i;
            }
        }
        if (wake >= 0) fds[n++] = pollfd{wake, POLLIN, 0};
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) continue;
            return Interruption{errno_text(errno)};
        }
        if (stop.stop_requested()) return stopped_wait();
        read_ready(fds, n, which, pipes, sinks, buf, on_stdout);
    }
    return std::nullopt;
}

// Waits for the child's exit status; a stop request (seen through `wake`) ends the wait.
std::expected<int, Interruption> reap(pid_t pid, int wake, const std::stop_token& stop) {
    int status = 0;
    if (wake < 0) {
        if (wait_pid(pid, &status, 0) < 0) return std::unexpected(Interruption{errno_text(errno), true});
        return status;
    }
    UniqueFd pidfd(open_pidfd(pid));
    while (true) {
        const pid_t r = wait_pid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return std::unexpected(Interruption{errno_text(errno), true});
        std::array<pollfd, 2> fds{pollfd{wake, POLLIN, 0}, pollfd{pidfd.get(), POLLIN, 0}};
        // Without a pidfd, look again every 50 ms.
        const int timeout = pidfd.get() >= 0 ? -1 : 50;
        if (::poll(fds.data(), pidfd.get() >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR)
            return std::unexpected(Interruption{errno_text(errno)});
        if (stop.stop_requested()) return std::unexpected(stopped_wait());
    }
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ProcessCommand& command) {
    if (has_nul(command.program)) return std::unexpected(errno_text(EINVAL));
    for (const auto& a : command.args) {
        if (has_nul(a)) return std::unexpected(errno_text(EINVAL));
    }
    for (const auto& [name, value] : command.env) {
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
            return std::unexpected(errno_text(EINVAL));
        }
    }

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    FileActions fa;
    if (fa.init_error != 0) return std::unexpected(errno_text(fa.init_error));
    int rc = posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, out_write.get(), STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, err_write.get(), STDERR_FILENO);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Descriptors the agent inherited or opened without close-on-exec
    // (sockets of libraries, say) stay out of the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, STDERR_FILENO + 1);
#endif
    if (rc != 0) return std::unexpected(errno_text(rc));

    // The agent blocks SIGINT and SIGTERM in its threads and may ignore
    // SIGPIPE; a child starts with an empty mask and default dispositions.
    SpawnAttr sa;
    if (sa.init_error != 0) return std::unexpected(errno_text(sa.init_error));
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    rc = posix_spawnattr_setsigmask(&sa.attr, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&sa.attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&sa.attr,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc != 0) return std::unexpected(errno_text(rc));

    std::vector<std::string> env = build_environment(command.env);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string program = command.program;
    std::vector<std::string> args = command.args;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawnp(&pid, program.c_str(), &fa.actions, &sa.attr, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(errno_text(rc));
    return ChildProcess(pid, std::move(out_read), std::move(err_read));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_.exchange(-1)), out_fd_(std::move(other.out_fd_)), err_fd_(std::move(other.err_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = other.pid_.exchange(-1);
        out_fd_ = std::move(other.out_fd_);
        err_fd_ = std::move(other.err_fd_);
    }
    return *this;
}

bool ChildProcess::signal(int signal_number) const noexcept {
    const pid_t pid = pid_.load();
    if (pid <= 0) {
        errno = ESRCH;
        return false;
    }
    return ::kill(pid, signal_number) == 0;
}

ChildProcess::~ChildProcess() {
    release();
}

void ChildProcess::release() noexcept {
    out_fd_.reset();
    err_fd_.reset();
    if (pid_ > 0) kill_and_reap(pid_);
    pid_ = -1;
}

std::expected<ProcessOutput, std::string> ChildProcess::wait(
    std::stop_token stop, const std::function<void(std::string_view)>& on_stdout) {
    if (pid_ <= 0) return std::unexpected(errno_text(ECHILD));
    UniqueFd out = std::move(out_fd_), err = std::move(err_fd_);
    const StopWake wake(stop);
    if (wake.error() != 0) return std::unexpected(errno_text(wake.error()));
    const auto give_up = [this](const Interruption& cut) -> std::expected<ProcessOutput, std::string> {
        if (cut.child_gone)
            pid_ = -1;
        else
            kill_and_reap(pid_.exchange(-1));
        return std::unexpected(cut.text);
    };

    ProcessOutput result;
    if (auto cut = drain_pipes({&out, &err}, {&result.stdout_bytes, &result.stderr_bytes}, wake.fd(), stop,
                               on_stdout))
        return give_up(*cut);
    // Both pipes are closed; the child may still run for a while.
    const auto status = reap(pid_, wake.fd(), stop);
    if (!status) return give_up(status.error());
    pid_ = -1;
    result.exit_code = exit_code_of(*status);
    return result;
}

std::expected<ProcessOutput, std::string> run_process(const ProcessCommand& command, std::stop_token stop) {
    auto child = ChildProcess::start(command);
    if (!child) return std::unexpected(child.error());
    return child->wait(std::move(stop));
}

}  // namespace kestrin::platform
