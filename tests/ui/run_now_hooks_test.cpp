// Run Now runs the job's own hooks, as stored in its `hooks` column: the environment each sees,
// and what a hook's exit code does to the run, its record and its transfer.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "platform/uuid.hpp"
#include "ui/ipc_support.hpp"

namespace kestrin::ui::ipc_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kExecutor = "kestrin_agent::jobs::executor";

// The KESTRIN_ lines of a file `env` wrote.
std::map<std::string, std::string> kestrin_variables(const fs::path& file) {
    std::map<std::string, std::string> out;
    std::istringstream in(testing::read_file(file));
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("KESTRIN_")) continue;
        const auto eq = line.find('=');
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

class RunNowHooksTest : public IpcTest {
  protected:
    // A local job from `source` to `destination`, whose `hooks` column holds `hooks`.
    std::string create(const fs::path& source, const fs::path& destination, const json& hooks) {
        const Answer answer = call("create_job", {{"name", "hooked"},
                                                  {"schedule", "0 0 2 * * *"},
                                                  {"source", source.string()},
                                                  {"destination", destination.string()},
                                                  {"protocol", "local"}});
        EXPECT_TRUE(answer.ok) << answer.text;
        const std::string id = answer.ok ? json::parse(answer.text).get<std::string>() : "";
        auto conn = open_db();
        auto stored = db::execute(conn.get(), "UPDATE jobs SET hooks = ?1 WHERE id = ?2", hooks.dump(), id);
        EXPECT_TRUE(stored.has_value()) << stored.error();
        return id;
    }
    std::vector<testing::SqlRow> runs() {
        auto conn = open_db();
        return testing::sql_rows(conn.get(), "SELECT job_id, status, error_message FROM job_runs");
    }
    std::string dump_to(const char* name) { return "env > " + sandbox.path(name).string(); }
};

TEST_F(RunNowHooksTest, EachHookSeesItsMomentTheTransferAndThePaths) {
    // A type that is not packed, so that the hooks see the job's own paths and bytes.
    const fs::path source = testing::write_random_file(sandbox.path("in/photo.jpg"), 70000);
    const fs::path destination = sandbox.path("out/photo.jpg");
    fs::create_directories(destination.parent_path());
    const std::string id = create(source, destination,
                                  {{"pre_transfer", dump_to("pre.env")},
                                   {"post_transfer", dump_to("post.env")},
                                   {"on_failure", dump_to("fail.env")}});
    const Answer answer = call("run_job_now", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(testing::sha256_file(destination), testing::sha256_file(source));
    EXPECT_FALSE(fs::exists(sandbox.path("fail.env")));

    // A failed run: its source has gone. The pre-transfer hook runs again, then the on-failure one.
    fs::remove(source);
    fs::remove(sandbox.path("pre.env"));
    const Answer failed = call("run_job_now", {{"id", id}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.text, "Transfer failed: Source file not found: " + source.string());

    std::map<std::string, std::string> base = {{"KESTRIN_TRANSFER_ID", id},
                                               {"KESTRIN_SOURCE_PATH", source.string()},
                                               {"KESTRIN_DEST_PATH", destination.string()},
                                               {"KESTRIN_BYTES_TRANSFERRED", "0"}};
    struct Case {
        const char* file;
        const char* status;
        const char* bytes;
    };
    // After a whole copy the post-transfer hook is told the bytes that were moved.
    for (const Case& c : {Case{"pre.env", "queued", "0"}, Case{"post.env", "completed", "70000"},
                          Case{"fail.env", "failed", "0"}}) {
        SCOPED_TRACE(c.file);
        auto expected = base;
        expected["KESTRIN_STATUS"] = c.status;
        expected["KESTRIN_BYTES_TRANSFERRED"] = c.bytes;
        EXPECT_EQ(kestrin_variables(sandbox.path(c.file)), expected);
    }
    EXPECT_EQ(runs(), (std::vector<testing::SqlRow>{{id, "success", "NULL"}, {id, "failed", failed.text}}));
}

TEST_F(RunNowHooksTest, AHooksExitCodeEndsTheRunOnlyBeforeTheCopy) {
    const fs::path source = testing::write_random_file(sandbox.path("in/photo.jpg"), 5000);
    const fs::path destination = sandbox.path("out/photo.jpg");
    fs::create_directories(destination.parent_path());
    const fs::path failure_ran = sandbox.path("failure-ran");

    // Before the copy: the run ends with the hook's code, nothing is copied, no on-failure hook
    // runs, and the transfer ends failed with the run's text instead of showing running for ever.
    const std::string id = create(
        source, destination, {{"pre_transfer", "exit 3"}, {"on_failure", "touch " + failure_ran.string()}});
    testing::LogCapture logs;
    const Answer answer = call("run_job_now", {{"id", id}});
    EXPECT_EQ(answer, error("Pre-transfer hook failed with exit code 3"));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(failure_ran));
    EXPECT_EQ(runs(),
              (std::vector<testing::SqlRow>{{id, "failed", "Pre-transfer hook failed with exit code 3"}}));
    const auto transfer = state->queue.get_transfer(*platform::Uuid::parse(id));
    ASSERT_TRUE(transfer.has_value());
    EXPECT_EQ(transfer->status, core::TransferStatus::failed);
    EXPECT_EQ(transfer->error_message, "Pre-transfer hook failed with exit code 3");
    const auto stats = json::parse(call("get_transfer_stats").text);
    EXPECT_EQ(stats["running"], 0) << stats;
    EXPECT_EQ(stats["failed"], 1) << stats;

    // After the copy: a warning, and the run succeeds.
    const std::string after = create(source, sandbox.path("out/after.jpg"), {{"post_transfer", "exit 1"}});
    logs.clear();
    const Answer succeeded = call("run_job_now", {{"id", after}});
    ASSERT_TRUE(succeeded.ok) << succeeded.text;
    EXPECT_EQ(testing::sha256_file(sandbox.path("out/after.jpg")), testing::sha256_file(source));
    EXPECT_EQ(logs.messages(kExecutor, "WARN"),
              std::vector<std::string>{"Post-transfer hook failed with exit code 1"});
}

TEST_F(RunNowHooksTest, AJobWithoutReadableHooksRunsNone) {
    const fs::path source = testing::write_random_file(sandbox.path("in/photo.jpg"), 100);
    fs::create_directories(sandbox.path("out"));
    // Not a hooks object (a list): the column is unreadable, and the job runs as having none.
    const std::string id =
        create(source, sandbox.path("out/photo.jpg"), json::array({"touch " + sandbox.path("ran").string()}));
    const Answer answer = call("run_job_now", {{"id", id}});
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_FALSE(fs::exists(sandbox.path("ran")));
}

}  // namespace
}  // namespace kestrin::ui::ipc_test
