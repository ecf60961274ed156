#pragma once
// Child processes: start a program with the inherited environment plus given
// variables (less those the program set for itself), standard input from /dev/null,
// standard output and standard error captured through pipes that are drained together.
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"

namespace kestrin::platform {

struct ProcessCommand {
    // Looked up on PATH unless it contains a "/". No shell is involved.
    std::string program;
    // The arguments after the program name.
    std::vector<std::string> args;
    // Added to the inherited environment, replacing variables of the same name. The variables
    // the program set for itself (set_own_env_unless_set) are not inherited.
    std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    // The exit code; 128 + the signal number for a process killed by a signal.
    int exit_code = 0;
};

// Owns one started child, which leads a process group of its own. A child that
// was not waited for is killed with its group and reaped when the object goes
// away, so no zombie is left behind.
class ChildProcess {
  public:
    // Starts the program. The error is the OS's text for why it could not be
    // started ("No such file or directory", "Permission denied", ...).
    [[nodiscard]] static std::expected<ChildProcess, std::string> start(const ProcessCommand& command);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The child's process id while it has not been reaped, -1 after. Never hand it to kill()
    // unchecked: -1 there reaches every process the caller may signal.
    [[nodiscard]] pid_t pid() const noexcept { return pid_.load(); }
    // Sends `signal_number` to the child while it has not been reaped; false (errno ESRCH)
    // once it has, since its number may belong to another process by then.
    bool signal(int signal_number) const noexcept;

    // Reads standard output and standard error to their end, then waits for
    // the exit. A stop request kills the child with its group and gives
    // "Process stopped".
    // `on_stdout`, when given, sees each piece of standard output as it is read,
    // so that a caller can follow a long-running child before it ends.
    // Call once.
    [[nodiscard]] std::expected<ProcessOutput, std::string> wait(
        std::stop_token stop = {}, const std::function<void(std::string_view)>& on_stdout = {});

  private:
    ChildProcess(pid_t pid, UniqueFd out_fd, UniqueFd err_fd) noexcept
        : pid_(pid), out_fd_(std::move(out_fd)), err_fd_(std::move(err_fd)) {}
    void release() noexcept;

    // Atomic: a waiting thread reaps the child while another may signal it.
    std::atomic<pid_t> pid_{-1};
    UniqueFd out_fd_;
    UniqueFd err_fd_;
};

// start() then wait().
[[nodiscard]] std::expected<ProcessOutput, std::string> run_process(const ProcessCommand& command,
                                                                    std::stop_token stop = {});

}  // namespace kestrin::platform
