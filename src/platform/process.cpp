#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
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

#include "platform/os_error.hpp"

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

// The inherited environment with the given variables added or replaced.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::set<std::string_view> names;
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

void kill_and_reap(pid_t pid) {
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
    if (rc == 0) rc = posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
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
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::move(other.out_fd_)),
      err_fd_(std::move(other.err_fd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        out_fd_ = std::move(other.out_fd_);
        err_fd_ = std::move(other.err_fd_);
    }
    return *this;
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

std::expected<ProcessOutput, std::string> ChildProcess::wait(std::stop_token stop) {
    if (pid_ <= 0) return std::unexpected(errno_text(ECHILD));
    UniqueFd out = std::move(out_fd_), err = std::move(err_fd_);

    // A stop request wakes the poll below through this eventfd.
    UniqueFd wake;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (stop.stop_possible()) {
        wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) return std::unexpected(errno_text(errno));
        const int wfd = wake.get();
        on_stop.emplace(stop, std::function<void()>([wfd] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
                        }));
    }
    auto stopped = [&]() -> std::expected<ProcessOutput, std::string> {
        kill_and_reap(std::exchange(pid_, -1));
        return std::unexpected(std::string(kStopped));
    };

    ProcessOutput result;
    std::vector<char> buf(64 * 1024);
    std::string* sinks[2] = {&result.stdout_bytes, &result.stderr_bytes};
    UniqueFd* pipes[2] = {&out, &err};
    while (out.get() >= 0 || err.get() >= 0) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int which[3] = {-1, -1, -1};
        for (int i = 0; i < 2; ++i) {
            if (pipes[i]->get() >= 0) {
                fds[n] = pollfd{pipes[i]->get(), POLLIN, 0};
                which[n++] = i;
            }
        }
        if (wake.get() >= 0) fds[n++] = pollfd{wake.get(), POLLIN, 0};
        if (::poll(fds.data(), n, -1) < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            kill_and_reap(std::exchange(pid_, -1));
            return std::unexpected(errno_text(e));
        }
        if (stop.stop_requested()) return stopped();
        for (nfds_t k = 0; k < n; ++k) {
            if (which[k] < 0 || fds[k].revents == 0) continue;
            UniqueFd& fd = *pipes[which[k]];
            const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
            if (got > 0) {
                sinks[which[k]]->append(buf.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fd.reset();  // end of output (or an unreadable pipe)
            }
        }
    }

    // Both pipes are closed; the child may still run for a while.
    int status = 0;
    if (wake.get() >= 0) {
        UniqueFd pidfd(open_pidfd(pid_));
        while (true) {
            const pid_t r = wait_pid(pid_, &status, WNOHANG);
            if (r == pid_) break;
            if (r < 0) {
                const int e = errno;
                pid_ = -1;
                return std::unexpected(errno_text(e));
            }
            std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0}, pollfd{pidfd.get(), POLLIN, 0}};
            // Without a pidfd, look again every 50 ms.
            const int timeout = pidfd.get() >= 0 ? -1 : 50;
            if (::poll(fds.data(), pidfd.get() >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
                const int e = errno;
                kill_and_reap(std::exchange(pid_, -1));
                return std::unexpected(errno_text(e));
            }
            if (stop.stop_requested()) return stopped();
        }
    } else if (wait_pid(pid_, &status, 0) < 0) {
        const int e = errno;
        pid_ = -1;
        return std::unexpected(errno_text(e));
    }
    pid_ = -1;
    result.exit_code = exit_code_of(status);
    return result;
}

std::expected<ProcessOutput, std::string> run_process(const ProcessCommand& command, std::stop_token stop) {
    auto child = ChildProcess::start(command);
    if (!child) return std::unexpected(child.error());
    return child->wait(std::move(stop));
}

}  // namespace kestrin::platform
