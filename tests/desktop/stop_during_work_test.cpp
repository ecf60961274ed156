// A stop signal while the desktop program's scheduler is in the middle of long work: the work
// still going at the shutdown time-out is stopped, every thread is joined and the program
// returns from main with code 0 (the sanitizer's exit report, written only on a normal exit, is
// there, and no leak is reported).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "desktop/desktop_session.hpp"
#include "fixtures/paced_job.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/server_process.hpp"
#include "fixtures/xvfb_display.hpp"
#include "jobs/persistence.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"

using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class StopDuringWorkTest : public SandboxTest {
  protected:
    fs::path data() const { return sandbox.path("home/.local/share/com.kestrin.agent"); }

    // A stored job the scheduler runs at its first pass: a local copy of 40 MB at 1 MB/s, or,
    // with `lost_connection`, an SFTP upload to a port nobody listens on, retried after a back-off
    // of ten minutes.
    void store_job(bool lost_connection) {
        fs::remove_all(data());
        fs::create_directories(data());
        src = kestrin::testing::write_random_file(sandbox.path("big.jpg"), 40'000'000);
        dst = sandbox.path("copy.jpg");
        fs::remove(dst);
        auto conn = kestrin::db::get_connection(data());
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(kestrin::testing::store_paced_copy_job(conn->get(), "slow-1", src, dst));
        if (lost_connection) {
            ASSERT_TRUE(kestrin::db::execute(
                conn->get(),
                "UPDATE jobs SET protocol = 'sftp', host = '127.0.0.1', port = ?1, username = 'agent', "
                "destination = '/copy.jpg', "
                "retry_backoff_ms = 600000 WHERE id = 'slow-1'",
                static_cast<std::int64_t>(kestrin::testing::free_loopback_port())));
        }
    }

    fs::path src, dst;
};

TEST_F(StopDuringWorkTest, AStopSignalInTheMiddleOfLongWorkEndsTheProgramByReturningFromMain) {
    struct Case {
        const char* name;
        bool lost_connection;
    };
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    sandbox.write_file("home/.config/kestrin-agent/config.toml", "api_key = \"\"\n");
    for (const Case c : {Case{"a paced copy", false}, Case{"a retry back-off", true}}) {
        SCOPED_TRACE(c.name);
        store_job(c.lost_connection);
        std::string seen;
        std::mutex seen_mutex;
        auto child = ChildProcess::start(ProcessCommand{kestrin::testing::desktop_binary(),
                                                        {},
                                                        {{"DISPLAY", x->name()},
                                                         {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                                                         {"NO_AT_BRIDGE", "1"},
                                                         {"KESTRIN_SHUTDOWN_TIMEOUT_SECS", "1"},
                                                         {"ASAN_OPTIONS", "detect_leaks=1:atexit=1"},
                                                         {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
        ASSERT_TRUE(child.has_value()) << child.error();
        auto output = std::async(std::launch::async, [&] {
            return child->wait({}, [&](std::string_view piece) {
                std::lock_guard lock(seen_mutex);
                seen.append(piece);
            });
        });
        const auto busy = [&] {
            if (!c.lost_connection) {
                std::error_code ec;
                return fs::file_size(dst, ec) > 0 && !ec;
            }
            std::lock_guard lock(seen_mutex);
            return seen.find("failed with transient error") != std::string::npos;
        };
        ASSERT_TRUE(kestrin::testing::wait_until(busy, 60s));
        ASSERT_TRUE(child->signal(SIGTERM));
        // The copy alone would take 40 s, the back-off ten minutes.
        if (output.wait_for(30s) != std::future_status::ready) {
            static_cast<void>(child->signal(SIGKILL));
            output.wait();
            FAIL() << "the program did not end in time";
        }
        const auto out = output.get();
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
        EXPECT_NE(out->stdout_bytes.find("kestrin_agent::desktop: Received SIGTERM, quitting"),
                  std::string::npos)
            << out->stdout_bytes;
        EXPECT_EQ(out->stderr_bytes.find("LeakSanitizer"), std::string::npos) << out->stderr_bytes;
#ifdef __SANITIZE_ADDRESS__
        EXPECT_NE(out->stderr_bytes.find("AddressSanitizer exit stats"), std::string::npos)
            << "the program ended without returning from main";
#endif
        if (!c.lost_connection) {
            EXPECT_LT(fs::file_size(dst), fs::file_size(src)) << "the copy was stopped";
        }
    }
}

}  // namespace
