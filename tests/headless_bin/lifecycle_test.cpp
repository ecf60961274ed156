// Black-box tests of the console program's life: signals at any moment, a closed standard
// output, and a shutdown that stays bounded while a stored job copies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/handles.hpp"
#include "db/statement.hpp"
#include "fixtures/paced_job.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/stop_signals.hpp"
#include "headless_bin/console_support.hpp"
#include "jobs/persistence.hpp"
#include "platform/time.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kestrin::testing::FakeDashboard;
using kestrin::testing::Reply;
using kestrin::testing::wait_until;
using namespace kestrin::testing::console;
using namespace std::chrono_literals;

class LifecycleTest : public ConsoleProgramTest {
  protected:
    // A stored local job that copies `size` bytes at 1 MB/s: it runs far longer than any test.
    void store_slow_job(std::uint64_t size = 40'000'000) {
        src = kestrin::testing::write_random_file(sandbox.path("big.jpg"), size);
        dst = sandbox.path("copy.jpg");
        auto conn = kestrin::db::open_connection(db());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(kestrin::testing::store_paced_copy_job(conn->get(), "slow-1", src, dst));
    }
    bool copying() const {
        std::error_code ec;
        return fs::file_size(dst, ec) > 0 && !ec;
    }
    // agent.db passes SQLite's own check and still holds the job.
    void expect_database_intact() const {
        auto conn = kestrin::db::open_plain_connection(db());
        ASSERT_TRUE(conn) << conn.error();
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(conn->get(), "PRAGMA integrity_check", -1, &raw, nullptr), SQLITE_OK);
        kestrin::db::StatementHandle stmt(raw);
        ASSERT_EQ(sqlite3_step(raw), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)), "ok");
        auto job = kestrin::jobs::persistence::get_job(conn->get(), "slow-1");
        ASSERT_TRUE(job && *job);
        EXPECT_EQ((*job)->name, "paced slow-1");
    }
    fs::path db() const { return sandbox.path("data/agent.db"); }
    std::vector<std::string> args(bool with_key = false) const {
        std::vector<std::string> a = {"--headless", "-d", dash.url(), "--data-dir",
                                      sandbox.path("data").string()};
        if (with_key) a.insert(a.end(), {"-k", "customer-key"});
        return a;
    }

    fs::path src, dst;
};

TEST_F(LifecycleTest, AShutdownSignalAtAnyMomentStartsTheGracefulShutdown) {
    struct Case {
        const char* name;
        int sig;
        bool during_registration;  // else once the agent runs
        const char* received;      // the line that names the signal
    };
    const char* const interrupted = "Received SIGINT (Ctrl+C), initiating graceful shutdown";
    const char* const terminated = "Received SIGTERM, initiating graceful shutdown";
    const char* const hung_up = "Received SIGHUP, initiating graceful shutdown";
    const std::vector<Case> cases = {
        {"SIGINT while registration hangs", SIGINT, true, interrupted},
        {"SIGTERM while registration hangs", SIGTERM, true, terminated},
        {"SIGHUP while registration hangs", SIGHUP, true, hung_up},
        {"SIGINT once running", SIGINT, false, interrupted},
        {"SIGTERM once running", SIGTERM, false, terminated},
        {"SIGHUP once running", SIGHUP, false, hung_up},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dash.reset_scripts();
        dash.clear_requests();
        // A dashboard that takes the registration and never answers it.
        if (c.during_registration)
            dash.script("POST", "/api/agents/register", {Reply::envelope({}).after(10min)});
        auto r = start(args(c.during_registration));
        // Only this run's own output tells that it got this far: the fake dashboard may record a
        // request of the case before (its update check) after this case began.
        const auto ready = [&] {
            if (!c.during_registration) return r.logged(kRunningLine);
            return r.logged("Registering with dashboard...") && requested("/api/agents/register");
        };
        ASSERT_TRUE(wait_until(ready));
        // A hanging registration would hold the program for about 90 s, past this bound.
        const auto out = stop_with(r, c.sig, 60s);
        EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes;
        const auto lines = run_messages(out.stdout_bytes);
        EXPECT_TRUE(has(lines, c.received)) << out.stdout_bytes;
        for (const char* other : {interrupted, terminated, hung_up}) {
            EXPECT_TRUE(other == c.received || !has(lines, other)) << other;
        }
        EXPECT_TRUE(has(lines, "Step 6: Final transfer status after shutdown wait:"));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
        EXPECT_EQ(has(lines, "Continuing without dashboard connection..."), c.during_registration);
    }
}

// From the first line of main to its last, a stop signal starts the graceful shutdown or is
// noted during it, whichever thread it lands on: the program ends with 0 and its closing line,
// and main has returned (its exit handlers ran).
TEST_F(LifecycleTest, AStopSignalFromTheFirstMillisecondsOfMainToItsLastEndsTheRunGracefully) {
    for (const auto& moment : kestrin::testing::stop_signal_moments(kRunningLine)) {
        SCOPED_TRACE(moment.name);
        fs::remove_all(sandbox.path("data"));
        const auto run = kestrin::testing::run_with_signals(
            {kBinary, args(), kestrin::testing::exit_statistics_env()}, moment, 60s);
        ASSERT_TRUE(run) << run.error();
        const auto& out = run->output;
        EXPECT_EQ(out.exit_code, 0) << out.stdout_bytes << out.stderr_bytes;
        const auto lines = run_messages(out.stdout_bytes);
        EXPECT_TRUE(kestrin::testing::names_one_signal_sent(
            moment, kestrin::testing::signals_named(lines, received_line)))
            << out.stdout_bytes;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Headless agent stopped gracefully") << out.stdout_bytes;
        EXPECT_TRUE(kestrin::testing::exit_handlers_ran(out.stderr_bytes)) << out.stderr_bytes;
    }
}

// Seconds since midnight of the line of the headless target whose message is `message`; none
// without one.
std::optional<double> time_of(const std::string& out, const std::string& message) {
    const std::string tail = std::string(" ") + std::string(kHeadlessTarget) + ": " + message + "\n";
    const auto at = out.find(tail);
    if (at == std::string::npos) return std::nullopt;
    const auto start = out.rfind('\n', at);
    const std::string line = out.substr(start == std::string::npos ? 0 : start + 1, at);
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(line.c_str(), "%*4d-%*2d-%*2dT%2d:%2d:%lfZ", &h, &m, &sec) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec;
}

// A second signal during the shutdown says what the stop still waits for and for how long at
// most; the whole shutdown, from the line of the first signal to the closing line, stays within
// the time-out and a short grace while a stored job still copies.
TEST_F(LifecycleTest, ASecondSignalSaysWhatTheBoundedShutdownStillWaitsFor) {
    store_slow_job();
    auto r = start(args(), {{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "3"}});
    ASSERT_TRUE(wait_until([&] { return copying() && r.logged(kRunningLine); }, 60s));
    static_cast<void>(r.child->signal(SIGTERM));
    const std::string waiting = "Step 5: Waiting for running transfers to complete (timeout: 3s)";
    ASSERT_TRUE(wait_until([&] { return r.logged(waiting); }, 60s));
    const auto out = stop_with(r, SIGHUP, 30s);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    const auto lines = run_messages(out.stdout_bytes);
    const std::string said =
        "Received SIGHUP again: the shutdown still waits for 1 running transfers to complete (";
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(said); }),
        1)
        << out.stdout_bytes;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
    const auto began = time_of(out.stdout_bytes, received_line(SIGTERM));
    const auto ended = time_of(out.stdout_bytes, "Headless agent stopped gracefully");
    ASSERT_TRUE(began && ended) << out.stdout_bytes;
    const double took = *ended - *began + (*ended < *began ? 86400.0 : 0.0);
    EXPECT_LE(took, 3.0 + 2.0) << "the time-out and a short grace";
    EXPECT_LT(fs::file_size(dst), fs::file_size(src)) << "the copy was cut off";
    expect_database_intact();
}

// A loopback port whose accept queue is full, as a firewalled host behaves: a connect to it
// waits for an answer that never comes.
class FullAcceptQueue {
  public:
    FullAcceptQueue() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 0) == 0 &&
              ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        for (int i = 0; ok_ && i < 3; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            static_cast<void>(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a));
            fillers_.push_back(c);
        }
    }
    ~FullAcceptQueue() {
        for (const int c : fillers_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }
    FullAcceptQueue(const FullAcceptQueue&) = delete;
    FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::vector<int> fillers_;
};

// A stored SFTP job to a host that never accepts the connection: the shutdown still ends within
// the time-out and its grace, with code 0 and the closing line last. A wait that the stop
// cannot reach is named in an ERROR line and not waited for.
TEST_F(LifecycleTest, AnSftpServerThatNeverAcceptsDoesNotHoldTheShutdownPastItsBound) {
    FullAcceptQueue host;
    ASSERT_TRUE(host.ok());
    store_slow_job(1000);
    {
        auto conn = kestrin::db::open_connection(db());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(kestrin::db::execute(conn->get(),
                                         "UPDATE jobs SET protocol = 'sftp', host = '127.0.0.1', port = ?1, "
                                         "username = 'agent', destination = '/copy.jpg' WHERE id = 'slow-1'",
                                         static_cast<std::int64_t>(host.port())));
    }
    auto r = start(args(), {{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "1"}});
    ASSERT_TRUE(wait_until([&] { return r.logged(kRunningLine) && requested("/api/updates/check"); }, 60s));
    const auto sent = std::chrono::steady_clock::now();
    const auto out = stop_with(r, SIGTERM, 30s);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    const auto lines = run_messages(out.stdout_bytes);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully") << out.stdout_bytes;
    const auto began = time_of(out.stdout_bytes, received_line(SIGTERM));
    const auto ended = time_of(out.stdout_bytes, "Headless agent stopped gracefully");
    ASSERT_TRUE(began && ended) << out.stdout_bytes;
    EXPECT_LE(*ended - *began + (*ended < *began ? 86400.0 : 0.0), 1.0 + 2.0) << out.stdout_bytes;
    // The way out after the closing line is short too; only a fault reaches this bound.
    EXPECT_LT(took, 20s);
}

TEST_F(LifecycleTest, AClosedStandardOutputNeverEndsTheAgent) {
    // Standard output is a pipe whose reader is gone: every log line fails to be written.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> a = args();
    a.insert(a.begin(), kBinary);
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, kBinary.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0);

    int status = 0;
    const auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
    const bool ran = wait_until([&] { return requested("/api/updates/check"); }, 60s);
    const bool died_early = ended();
    EXPECT_TRUE(ran) << "the agent should run on without its standard output";
    if (!died_early) {
        ::kill(pid, SIGTERM);
        if (!wait_until(ended, 60s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the agent did not end after SIGTERM";
        }
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(LifecycleTest, TheShutdownTimeOutHoldsWhileAStoredJobCopies) {
    store_slow_job();
    auto r = start(args(), {{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "1"}});
    ASSERT_TRUE(wait_until([&] { return copying() && requested("/api/updates/check"); }, 60s));
    const auto out = stop_with(r, SIGTERM, 30s);
    EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
    const auto lines = run_messages(out.stdout_bytes);
    EXPECT_TRUE(has(lines, "Step 5: Waiting for running transfers to complete (timeout: 1s)"));
    EXPECT_TRUE(has(lines, "  - Still running: 1 (timed out)"));
    EXPECT_TRUE(has(lines, "These transfers will be interrupted by process exit"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
    EXPECT_EQ(out.stderr_bytes, "");
    // The time-out, then a short grace: the copy itself would take 40 s.
    EXPECT_LT(fs::file_size(dst), fs::file_size(src)) << "the copy was cut off by the exit";
    expect_database_intact();
}

TEST_F(LifecycleTest, AStartUpErrorEndsTheProgramAtOnceWhileAStoredJobCopies) {
    store_slow_job();
    // Registration answers once the copy has begun; the credentials cannot be saved then.
    sandbox.write_file("home/.config/kestrin-agent", "a file where the folder should be");
    dash.script("POST", "/api/agents/register",
                {FakeDashboard::default_reply("POST", "/api/agents/register").held_until_released()});
    auto r = start(args(true));
    ASSERT_TRUE(wait_until([&] { return copying(); }, 60s));
    dash.release_held();
    if (r.output.wait_for(60s) != std::future_status::ready) {
        static_cast<void>(r.child->signal(SIGKILL));
        ADD_FAILURE() << "the program did not end after its start-up error";
    }
    const auto out = r.output.get();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->exit_code, 1);
    EXPECT_TRUE(out->stderr_bytes.starts_with("Headless mode error: ")) << out->stderr_bytes;
    EXPECT_EQ(std::count(out->stderr_bytes.begin(), out->stderr_bytes.end(), '\n'), 1);
    EXPECT_LT(fs::file_size(dst), fs::file_size(src)) << "the copy itself would take 40 s";
    expect_database_intact();
}

// A stop in the middle of long work reaches it: the program stops what is still going at the
// time-out, joins its threads and returns from main (the sanitizer's exit report, written only
// on a normal exit, is there; no leak is reported).
TEST_F(LifecycleTest, AStopInTheMiddleOfLongWorkEndsTheProgramByReturningFromMain) {
    struct Case {
        const char* name;
        bool copy;  // else a back-off after a lost connection
    };
    for (const Case c : {Case{"a paced copy", true}, Case{"a retry back-off", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(sandbox.path("data"));
        store_slow_job();
        if (!c.copy) {
            // Nothing listens on the port: every attempt fails at once with a temporary error,
            // and the back-off before the next one lasts ten minutes.
            auto conn = kestrin::db::open_connection(db());
            ASSERT_TRUE(conn) << conn.error();
            ASSERT_TRUE(kestrin::db::execute(
                conn->get(),
                "UPDATE jobs SET protocol = 'sftp', host = '127.0.0.1', port = ?1, username = 'agent', "
                "destination = '/copy.jpg', "
                "retry_backoff_ms = 600000 WHERE id = 'slow-1'",
                static_cast<std::int64_t>(kestrin::testing::free_loopback_port())));
        }
        auto r = start(args(),
                       {{"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "1"}, {"ASAN_OPTIONS", "detect_leaks=1:atexit=1"}});
        const auto output_has = [&](std::string_view text) {
            std::lock_guard lock(r.live->mutex);
            return r.live->bytes.find(text) != std::string::npos;
        };
        ASSERT_TRUE(wait_until(
            [&] {
                return (c.copy ? copying() : output_has("failed with transient error")) &&
                       r.logged("Headless agent running. Press Ctrl+C to stop.");
            },
            60s));
        // The copy alone would take 40 s, the back-off ten minutes.
        const auto out = stop_with(r, SIGTERM, 30s);
        EXPECT_EQ(out.exit_code, 0) << out.stderr_bytes;
        const auto lines = run_messages(out.stdout_bytes);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Headless agent stopped gracefully");
        EXPECT_EQ(out.stderr_bytes.find("LeakSanitizer"), std::string::npos) << out.stderr_bytes;
#ifdef __SANITIZE_ADDRESS__
        EXPECT_NE(out.stderr_bytes.find("AddressSanitizer exit stats"), std::string::npos)
            << "the program ended without returning from main";
#endif
        if (c.copy) {
            EXPECT_LT(fs::file_size(dst), fs::file_size(src)) << "the copy was stopped";
        }
        expect_database_intact();
    }
}

}  // namespace
