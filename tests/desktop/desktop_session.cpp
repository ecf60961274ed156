/*
 * Starts WebKitWebDriver as a child process with an environment built from the test's own, waits
 * for it to serve on a free loopback port, and asks it for a session whose browser is the built
 * desktop program. The session object then wraps the driver client with log reading, polling
 * helpers and calls through the page's window.kestrin.invoke. start is the only way to get a
 * session. The destructor ends the driver's session first, then signals the driver's whole process
 * group: SIGTERM, up to three seconds of reaping, then SIGKILL.
 */
#include "desktop/desktop_session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "fixtures/log_lines.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"

namespace kestrin::testing {
namespace {

using namespace std::chrono_literals;

// Everything the child needs is made before the fork: the test has threads, so the child only
// rearranges descriptors and execs.
pid_t spawn_driver(std::uint16_t port, const DesktopSession::Options& options) {
    // The fixed variables come first; options.environment entries that have a value are appended
    // after them, and every entry here is written into the child's environment below.
    std::vector<std::pair<std::string, std::string>> overrides = {
        {"DISPLAY", options.display},
        // Tests run as root, where WebKit's sandbox cannot start; the program never sets this.
        {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"KESTRIN_UPDATE_API_URL", options.update_url},
        {"NO_COLOR", "1"},
    };
    // Names given without a value; they are left out of the inherited environment and never
    // written back.
    std::vector<std::string> removed;
    for (const auto& [name, value] : options.environment) {
        if (value)
            overrides.emplace_back(name, *value);
        else
            removed.push_back(name);
    }
    std::vector<std::string> env;
    // Copies the test's environment, skipping WAYLAND_DISPLAY, every removed name and every
    // overridden name, so each override appears with its new value and not its old one. The name
    // is the text before the first '='; for "HOME=/tmp/x" it is "HOME", and an entry with no '='
    // uses its whole text as its name.
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        const bool replaced =
            name == "WAYLAND_DISPLAY" || std::find(removed.begin(), removed.end(), name) != removed.end() ||
            std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    // envp points into the strings held by env, so env must stay alive until execve; both live
    // until the function returns.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/usr/bin/WebKitWebDriver";
    std::string port_arg = "--port=" + std::to_string(port);
    std::string host_arg = "--host=127.0.0.1";
    char* argv[] = {program.data(), port_arg.data(), host_arg.data(), nullptr};
    // Both descriptors are close-on-exec, so after execve the driver keeps them only as the stdin,
    // stdout and stderr that dup2 makes from them.
    const int log = ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The child gets its own process group, which is what lets the destructor's kill(-pid) reach
    // the driver and everything it starts. Its stdin is /dev/null and its output is appended to
    // the log; it exits with 127 if execve fails. On fork failure pid is -1, which start turns
    // into an error.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(null_fd, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(log);
    ::close(null_fd);
    return pid;
}

}  // namespace

std::string desktop_binary() {
    // The path comes from the build directory fixed at compile time.
    return std::string(KESTRIN_BINARY_DIR) + "/kestrin_agent";
}

std::expected<std::unique_ptr<DesktopSession>, std::string> DesktopSession::start(Options options) {
    const std::uint16_t port = free_loopback_port();
    // free_loopback_port reports zero when it finds no port.
    if (port == 0) return std::unexpected(std::string("no free port"));
    const pid_t pid = spawn_driver(port, options);
    if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
    // The constructor is private, so the object is made with new here and not with
    // std::make_unique.
    std::unique_ptr<DesktopSession> session(new DesktopSession(pid, port, options.log_file));
    // Polls the driver's readiness until it answers, the process ends, or kFailAfter passes; any
    // result other than Ready fails the start.
    if (wait_until_serving(
            pid, [&] { return session->driver_.ready(); }, kFailAfter) != ServerStart::Ready) {
        // With pid_ at -1 the destructor, which runs when session is dropped on this return, sends
        // no signals.
        session->pid_ = -1;
        return std::unexpected("WebKitWebDriver did not start:\n" + session->log());
    }
    // Creating the session starts the program and may take up to 120 seconds. On failure the
    // returned unique_ptr's destructor ends the whole process group.
    if (auto created = session->driver_.create_session(desktop_binary(), 120s); !created)
        return std::unexpected("no session: " + created.error() + "\n" + session->log());
    return session;
}

DesktopSession::~DesktopSession() {
    // This runs even when no session was created or pid_ is -1.
    driver_.delete_session();
    if (pid_ <= 0) return;
    // The driver, the program and WebKit's processes share the driver's process group.
    ::kill(-pid_, SIGTERM);
    // Waits up to three seconds for the driver to exit; the SIGKILL that follows reaches whatever
    // is still left in the group.
    reap_within(pid_, 3000ms, -pid_);
    ::kill(-pid_, SIGKILL);
}

std::string DesktopSession::log() const {
    // The whole file is read again on every call.
    return read_text(log_file_);
}

bool DesktopSession::wait_for_log(std::string_view target, std::string_view message,
                                  std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            // Every poll rereads and re-parses the full log, and only a message exactly equal to
            // `message` under `target` counts.
            const auto lines = log_messages(log(), target);
            return std::find(lines.begin(), lines.end(), message) != lines.end();
        },
        timeout);
}

std::expected<nlohmann::json, std::string> DesktopSession::invoke(std::string_view command,
                                                                  const nlohmann::json& args) {
    // The last script argument is WebDriver's completion callback. An undefined result becomes
    // null because JSON has no undefined. A rejection carries its typeof, so a test can check that
    // the reason was a string.
    return driver_.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.kestrin.invoke(arguments[0], arguments[1]).then("
        "  (v) => done({ ok: v === undefined ? null : v }),"
        "  (e) => done({ rejected: e, type: typeof e }));",
        nlohmann::json::array({command, args}));
}

std::expected<void, std::string> DesktopSession::click_when_shown(std::string_view xpath,
                                                                  std::chrono::milliseconds timeout) {
    // Starts as an error so the message below has a reason even if no lookup ever ran.
    std::expected<std::string, std::string> element = std::unexpected(std::string("not looked for"));
    const bool found = wait_until(
        [&] {
            element = driver_.find_xpath(xpath);
            return element.has_value();
        },
        timeout);
    // The error carries the failure of the last lookup.
    if (!found) return std::unexpected("not shown: " + std::string(xpath) + ": " + element.error());
    return driver_.click(*element);
}

bool DesktopSession::wait_for_script(std::string_view script, std::string_view arg,
                                     std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            const auto r = driver_.execute(script, nlohmann::json::array({arg}));
            // Only a boolean true ends the wait; a truthy value such as 1, a false result or a
            // script error keeps it polling.
            return r && r->is_boolean() && r->get<bool>();
        },
        timeout);
}

}  // namespace kestrin::testing
