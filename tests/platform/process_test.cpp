#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "fixtures/sandbox.hpp"

namespace {

using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::platform::run_process;
using kestrin::testing::ScopedEnv;
using namespace std::chrono_literals;

using kestrin::testing::kFailAfter;

TEST(Process, PassesArgumentsWithoutAShell) {
    auto out = run_process({"printf", {"[%s]", "a b", "$HOME", "*", "x;y"}, {}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_bytes, "[a b][$HOME][*][x;y]");
    EXPECT_EQ(out->exit_code, 0);
}

TEST(Process, AddsVariablesToTheInheritedEnvironment) {
    ScopedEnv inherited("KESTRIN_TEST_INHERITED", "from-parent");
    ScopedEnv replaced("KESTRIN_TEST_REPLACED", "old");
    auto out = run_process({"sh",
                            {"-c",
                             "printf '%s %s %s' \"$KESTRIN_TEST_INHERITED\" \"$KESTRIN_TEST_REPLACED\" "
                             "\"$KESTRIN_TEST_ADDED\"; env | grep -c '^KESTRIN_TEST_REPLACED=' >&2"},
                            {{"KESTRIN_TEST_REPLACED", "new"}, {"KESTRIN_TEST_ADDED", "x=y"}}});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stdout_bytes, "from-parent new x=y");
    EXPECT_EQ(out->stderr_bytes, "1\n");  // replaced, not doubled
}

TEST(Process, StartErrorsAreTheOsTexts) {
    struct Case {
        ProcessCommand command;
        const char* error;
    } cases[] = {
        {{"kestrin-no-such-program", {}, {}}, "No such file or directory"},
        {{"", {}, {}}, "No such file or directory"},
        {{"/etc/passwd", {}, {}}, "Permission denied"},
        {{"/", {}, {}}, "Permission denied"},
        {{std::string("sh\0x", 4), {}, {}}, "Invalid argument"},
        {{"sh", {}, {{"BAD=NAME", "v"}}}, "Invalid argument"},
    };
    for (const auto& c : cases) {
        auto out = run_process(c.command);
        ASSERT_FALSE(out.has_value()) << c.command.program;
        EXPECT_EQ(out.error(), c.error) << c.command.program;
    }
}

TEST(Process, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -KILL $$", 137}, {"kill -TERM $$", 143}};
    for (const auto& c : cases) {
        auto out = run_process({"sh", {"-c", c.script}, {}});
        ASSERT_TRUE(out.has_value()) << c.script;
        EXPECT_EQ(out->exit_code, c.code) << c.script;
    }
}

TEST(Process, ChildStartsWithAnEmptySignalMaskAndDefaultDispositions) {
    // The agent blocks SIGTERM and ignores SIGPIPE; its hooks must not inherit that.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign = {};
    struct sigaction old_pipe = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);

    auto term = run_process({"sh", {"-c", "kill -TERM $$; sleep 5"}, {}});
    auto pipe = run_process({"sh", {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status"}, {}});

    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_TRUE(term.has_value());
    EXPECT_EQ(term->exit_code, 128 + SIGTERM);
    ASSERT_TRUE(pipe.has_value());
    // The C library keeps its own real-time signals (32 and up) to itself;
    // the 31 standard ones are neither blocked nor ignored.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    ASSERT_EQ(std::sscanf(pipe->stdout_bytes.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << pipe->stdout_bytes;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u);
}

TEST(Process, DrainsBothPipesTogether) {
    // 4 MiB to standard error before anything on standard output; a stop
    // request after 60 s turns a hang into a failure.
    std::stop_source guard;
    std::jthread watchdog([&](std::stop_token st) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, st, std::chrono::seconds(60), [] { return false; })) guard.request_stop();
    });
    auto out = run_process(
        {"sh",
         {"-c", "head -c 4194304 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2"},
         {}},
        guard.get_token());
    watchdog.request_stop();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->stderr_bytes.size(), 4194304u + 5u);
    EXPECT_EQ(out->stdout_bytes.size(), 3000000u);
    EXPECT_EQ(out->stdout_bytes, std::string(3000000, '\0'));
}

TEST(Process, StandardOutputIsSeenAsItArrives) {
    // The child waits for an answer to its first line before it writes the second; the answer
    // is sent only once the observer has seen that line, so both lines reach it while it runs.
    kestrin::testing::Sandbox sandbox;
    const std::filesystem::path answer = sandbox.path("answer");
    auto child = ChildProcess::start(
        {"sh",
         {"-c", "echo first; while [ ! -e \"$1\" ]; do sleep 0.01; done; echo second", "sh", answer.string()},
         {}});
    ASSERT_TRUE(child.has_value());
    std::string seen;
    auto out = child->wait({}, [&](std::string_view piece) {
        seen.append(piece);
        if (seen == "first\n") sandbox.write_file("answer", "");
    });
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(seen, "first\nsecond\n");
    EXPECT_EQ(out->stdout_bytes, seen);
}

TEST(Process, WaitsForTheExitAfterThePipesClose) {
    // The child closes its output first and exits later.
    auto out = run_process({"sh", {"-c", "exec >/dev/null 2>&1; sleep 0.2; exit 4"}, {}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 4);
}

TEST(Process, AStopRequestKillsTheChild) {
    // The stop comes once the child is seen in the state the case names; an hour's sleep
    // would outlast any wait that ignored it.
    const auto fd1_is_null = [](pid_t pid) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1", ec);
        return !ec && target == "/dev/null";
    };
    struct Case {
        const char* script;
        bool pipes_closed;
    } cases[] = {
        {"echo ready; sleep 3600", false},
        {"echo ready; exec >/dev/null 2>/dev/null; sleep 3600", true},
    };
    for (const auto& c : cases) {
        auto child = ChildProcess::start({"sh", {"-c", c.script}, {}});
        ASSERT_TRUE(child.has_value());
        const pid_t pid = child->pid();
        std::stop_source stop;
        std::atomic<bool> ready = false;
        std::jthread stopper([&] {
            EXPECT_TRUE(kestrin::testing::wait_until(
                [&] { return ready.load() && (!c.pipes_closed || fd1_is_null(pid)); }, kFailAfter));
            stop.request_stop();
        });
        const auto start = std::chrono::steady_clock::now();
        auto out = child->wait(stop.get_token(), [&](std::string_view piece) {
            if (piece.find("ready") != std::string_view::npos) ready = true;
        });
        ASSERT_FALSE(out.has_value()) << c.script;
        EXPECT_EQ(out.error(), "Process stopped");
        EXPECT_LT(std::chrono::steady_clock::now() - start, kFailAfter) << c.script;
        // Reaped: no such child any more.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
    // A token stopped before the wait stops at once.
    std::stop_source already;
    already.request_stop();
    auto out = run_process({"sleep", {"30"}, {}}, already.get_token());
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "Process stopped");
}

TEST(Process, AChildThatWasNotWaitedForIsKilledAndReaped) {
    pid_t pid = -1;
    {
        auto child = ChildProcess::start({"sleep", {"30"}, {}});
        ASSERT_TRUE(child.has_value());
        pid = child->pid();
        ChildProcess moved = std::move(*child);  // the moved-from object owns nothing
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, LeaksNoDescriptorsIntoTheChild) {
    // Only 0, 1, 2 (and the one `ls` opens for the listing) are open in the
    // child, whatever the test program itself inherited.
    auto out = run_process({"sh", {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"}, {}});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->stdout_bytes, "0 1 2 3 ");
}

}  // namespace
