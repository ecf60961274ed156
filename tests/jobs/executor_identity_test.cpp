// What a run writes is decided by the file its open reached, not by the name it was
// given: never the source (a spelling that resolves only once its folder is made) and
// never one of the agent's own files, on every road that writes a local file.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/own_files.hpp"
#include "fixtures/sshd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;

std::string identity_text(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well\n";
    return s;
}

class ExecutorIdentity : public testing::ExecutorSandbox {
  protected:
    void SetUp() override {
        own->add_data_folder(sandbox.path("data"));
        own->add_config_file(sandbox.path("cfg/config.toml"));
        for (const char* name : {"data/agent.db", "data/agent.db-wal", "data/agent.lock",
                                 "data/icons/tray.png", "cfg/config.toml", "cfg/config.toml.unreadable"}) {
            sandbox.write_file(name, std::string("own bytes of ") + name);
        }
        fs::create_hard_link(sandbox.path("data/agent.db"), sandbox.path("elsewhere.db"));
    }
    ExecutorOptions own_options() const {
        ExecutorOptions o = options();
        o.own_files = own.get();
        return o;
    }
    // Every own file keeps its bytes.
    void expect_own_files_untouched() const {
        for (const char* name : {"data/agent.db", "data/agent.db-wal", "data/agent.lock",
                                 "data/icons/tray.png", "cfg/config.toml", "cfg/config.toml.unreadable"}) {
            EXPECT_EQ(read_file(sandbox.path(name)), std::string("own bytes of ") + name) << name;
        }
    }
    std::shared_ptr<core::OwnFiles> own = std::make_shared<core::OwnFiles>();
};

TEST_F(ExecutorIdentity, ASpellingThatResolvesOnlyOnceItsFolderIsMadeNeverReachesTheSource) {
    const std::string content = identity_text(2000);
    const fs::path source = sandbox.write_file("d/report.csv", content);
    int folder = 0;
    for (const std::string compression : {"none", ""}) {
        SCOPED_TRACE(compression.empty() ? "packed" : "plain");
        // A folder that does not exist yet: the name reaches the source only once it is made.
        const std::string destination = p("d/new" + std::to_string(++folder) + "/../report.csv");
        ASSERT_FALSE(fs::exists(p("d/new" + std::to_string(folder))));
        Job job = local_job(source.string(), destination);
        job.compression = compression;
        const auto result = execute_job(job, queue, std::nullopt, own_options());
        ASSERT_FALSE(result) << "reported as done";
        EXPECT_EQ(result.error(),
                  "Transfer failed: Destination path invalid: " + destination + " is the source file itself");
        EXPECT_EQ(read_file(source), content) << "the source is byte-identical";
        EXPECT_TRUE(sleeper.waits().empty()) << "a refusal is lasting";
    }
}

TEST_F(ExecutorIdentity, NoRoadWritesOverTheAgentsOwnFiles) {
    const fs::path csv = sandbox.write_file("in/report.csv", identity_text(500));
    // A user's file that happens to carry the database's name: unpacking its archive at
    // "<sandbox>/data.zip" would write data/agent.db.
    const fs::path named_like_db = sandbox.write_file("in/agent.db", identity_text(300));
    struct Case {
        const char* name;
        fs::path source;
        std::string destination;
        std::string compression;
        std::string own;  // the own file the refusal names
    };
    const std::vector<Case> cases = {
        {"plain onto agent.db", csv, p("data/agent.db"), "none", p("data/agent.db")},
        {"plain onto a late spelling of agent.db", csv, p("data/fresh/../agent.db"), "none",
         p("data/agent.db")},
        {"plain onto a hard link of agent.db", csv, p("elsewhere.db"), "none", p("data/agent.db")},
        {"plain onto the journal", csv, p("data/agent.db-wal"), "none", p("data/agent.db-wal")},
        {"plain onto agent.lock", csv, p("data/agent.lock"), "none", p("data/agent.lock")},
        {"plain onto an icon", csv, p("data/icons/tray.png"), "none", p("data/icons/tray.png")},
        {"plain onto config.toml", csv, p("cfg/config.toml"), "none", p("cfg/config.toml")},
        {"plain onto a kept copy", csv, p("cfg/config.toml.unreadable"), "none",
         p("cfg/config.toml.unreadable")},
        {"packed onto agent.db", csv, p("data/agent.db"), "", p("data/agent.db")},
        {"unpacked onto agent.db", named_like_db, p("data.zip"), "", p("data/agent.db")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = local_job(c.source.string(), c.destination);
        job.compression = c.compression;
        job.max_retries = 2;
        const auto result = execute_job(job, queue, std::nullopt, own_options());
        ASSERT_FALSE(result) << "reported as done";
        const std::string shown =
            c.name == std::string("unpacked onto agent.db") ? p("data/agent.db") : c.destination;
        EXPECT_EQ(result.error(), "Transfer failed: Destination path invalid: " + shown +
                                      " is the agent's own file " + c.own);
        expect_own_files_untouched();
        EXPECT_TRUE(sleeper.waits().empty()) << "a refusal is lasting";
    }
    // Reading them stays allowed.
    const auto read =
        execute_job(local_job(p("data/agent.db"), p("backup/agent.db")), queue, std::nullopt, own_options());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read_file(sandbox.path("backup/agent.db")), "own bytes of data/agent.db");
}

// A refused write creates nothing: no empty file under the agent's own name (a journal that
// would outlive the run), and none of the folders made on the way to it.
TEST_F(ExecutorIdentity, ARefusedWriteLeavesNothingBehind) {
    const fs::path csv = sandbox.write_file("in/payload.csv", identity_text(500));
    const fs::path named_like_journal = sandbox.write_file("in/agent.db-journal", identity_text(300));
    struct Case {
        const char* name;
        fs::path source;
        std::string destination;
        std::string compression;
        std::string refusal;   // what follows "{shown} " in the error
        std::string shown;     // the path the refusal names
        std::string left_out;  // what must not exist after the run
    };
    const std::vector<Case> cases = {
        {"onto a journal not yet there", csv, p("data/agent.db-journal"), "none",
         "is the agent's own file " + p("data/agent.db-journal"), p("data/agent.db-journal"),
         p("data/agent.db-journal")},
        {"onto the shared-memory file", csv, p("data/agent.db-shm"), "none",
         "is the agent's own file " + p("data/agent.db-shm"), p("data/agent.db-shm"), p("data/agent.db-shm")},
        {"onto a copy of config.toml not yet there", csv, p("cfg/config.toml.bak"), "none",
         "is the agent's own file " + p("cfg/config.toml.bak"), p("cfg/config.toml.bak"),
         p("cfg/config.toml.bak")},
        {"through a folder made on the way", csv, p("data/made/../agent.db-journal"), "none",
         "is the agent's own file " + p("data/agent.db-journal"), p("data/made/../agent.db-journal"),
         p("data/made")},
        {"onto the source through a folder made on the way", csv, p("in/nd/../payload.csv"), "none",
         "is the source file itself", p("in/nd/../payload.csv"), p("in/nd")},
        {"unpacked onto a journal not yet there", named_like_journal, p("data.zip"), "",
         "is the agent's own file " + p("data/agent.db-journal"), p("data/agent.db-journal"),
         p("data/agent.db-journal")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job job = local_job(c.source.string(), c.destination);
        job.compression = c.compression;
        const auto result = execute_job(job, queue, std::nullopt, own_options());
        ASSERT_FALSE(result) << "reported as done";
        EXPECT_EQ(result.error(), "Transfer failed: Destination path invalid: " + c.shown + " " + c.refusal);
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.left_out, ec))) << c.left_out << " was left behind";
        expect_own_files_untouched();
    }
}

class ExecutorIdentitySftp : public testing::SftpRunSandbox {};

TEST_F(ExecutorIdentitySftp, ADownloadNeverLandsOnTheAgentsOwnFiles) {
    auto own = std::make_shared<core::OwnFiles>();
    own->add_data_folder(sandbox.path("data"));
    const fs::path db = sandbox.write_file("data/agent.db", "the agent's database");
    const std::string remote = "kestrin-remote-pulled.db";
    server.write_remote_file(remote, "remote bytes");
    Job job = local_job(remote, db.string());
    job.compression = "none";
    testing::aim_at_sftp(job, server);
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    options.own_files = own.get();
    const auto result = execute_job(job, queue, std::nullopt, options);
    ASSERT_FALSE(result) << "reported as done";
    EXPECT_EQ(result.error(), "Transfer failed: Destination path invalid: " + job.destination +
                                  " is the agent's own file " + db.string());
    EXPECT_EQ(read_file(db), "the agent's database");
}

}  // namespace
}  // namespace kestrin::jobs
