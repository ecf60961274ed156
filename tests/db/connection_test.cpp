// How connections to agent.db are opened: settings shared by every connection,
// paths, file modes and the errors of each opening step.
#include "db/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::db::open_connection;
using kestrin::db::open_plain_connection;
using kestrin::testing::LogCapture;
using kestrin::testing::SandboxTest;
using kestrin::testing::sql_column;
using kestrin::testing::sql_error;
using kestrin::testing::sql_exec;

class ConnectionTest : public SandboxTest {};

// Changes the working folder for one test and restores it.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path old_;
};

TEST_F(ConnectionTest, BothKindsOfConnectionShareTheSettings) {
    const auto path = sandbox.path("agent.db");
    auto migrated = open_connection(path);
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    auto plain = open_plain_connection(path);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    for (sqlite3* db : {migrated->get(), plain->get()}) {
        EXPECT_EQ(sql_column(db, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
        EXPECT_EQ(sql_column(db, "PRAGMA busy_timeout"), std::vector<std::string>{"5000"});
        EXPECT_EQ(sql_column(db, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
        EXPECT_FALSE(sqlite3_db_readonly(db, "main"));
    }
    // Extended result codes: a unique violation reports its precise code.
    sql_exec(plain->get(), "INSERT INTO settings (key, value) VALUES ('k', 'v')");
    EXPECT_EQ(sql_error(plain->get(), "INSERT INTO settings (key, value) VALUES ('k', 'w')"),
              "UNIQUE constraint failed: settings.key");
    EXPECT_EQ(sqlite3_extended_errcode(plain->get()), SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(ConnectionTest, ForeignKeysCascadeOnPlainConnections) {
    const auto path = sandbox.path("agent.db");
    ASSERT_TRUE(open_connection(path).has_value());
    auto conn = open_plain_connection(path);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    sqlite3* db = conn->get();

    EXPECT_EQ(
        sql_error(
            db, "INSERT INTO job_runs (id, job_id, status, started_at) VALUES ('r0', 'nope', 'failed', 't')"),
        "FOREIGN KEY constraint failed");
    EXPECT_EQ(sql_error(db,
                        "INSERT INTO trigger_firings (id, trigger_id, file_path, destination_path, fired_at) "
                        "VALUES ('f0', 'nope', '/in/a', '/out/a', 't')"),
              "FOREIGN KEY constraint failed");

    sql_exec(
        db,
        "INSERT INTO jobs (id, name, schedule, source, destination, protocol, created_at) "
        "VALUES ('j1', 'n', '* * * * *', '/a', '/b', 'local', 't');"
        "INSERT INTO job_runs (id, job_id, status, started_at) VALUES ('r1', 'j1', 'success', 't');"
        "INSERT INTO triggers (id, name, watch_dir, glob_pattern, exclude_patterns, destination_template, "
        "created_at, updated_at) VALUES ('t1', 'tr', '/in', '*', '[]', '/out/{{filename}}', 't', 't');"
        "INSERT INTO trigger_firings (id, trigger_id, file_path, destination_path, fired_at) "
        "VALUES ('f1', 't1', '/in/a', '/out/a', 't');");
    sql_exec(db, "DELETE FROM jobs WHERE id = 'j1'; DELETE FROM triggers WHERE id = 't1'");
    EXPECT_TRUE(sql_column(db, "SELECT id FROM job_runs").empty());
    EXPECT_TRUE(sql_column(db, "SELECT id FROM trigger_firings").empty());
}

TEST_F(ConnectionTest, PlainConnectionCreatesAPrivateFileButNoFolderAndNoSchema) {
    auto conn = open_plain_connection(sandbox.path("plain.db"));
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_TRUE(sql_column(conn->get(), "SELECT name FROM sqlite_master").empty());
    EXPECT_EQ(fs::status(sandbox.path("plain.db")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto missing = open_plain_connection(sandbox.path("no/such/folder/agent.db"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "unable to open database file");
    EXPECT_FALSE(fs::exists(sandbox.path("no")));
}

TEST_F(ConnectionTest, ExistingFileAndFolderKeepTheirModes) {
    fs::create_directories(sandbox.path("shared"));
    fs::permissions(sandbox.path("shared"),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    ASSERT_TRUE(open_connection(sandbox.path("shared/agent.db")).has_value());
    EXPECT_EQ(fs::status(sandbox.path("shared")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A relative name is resolved against the working folder before SQLite sees it,
// so text that looks like a URI names an ordinary file.
TEST_F(ConnectionTest, RelativePathIsMadeAbsoluteAndNeverReadAsUri) {
    ScopedCwd cwd(sandbox.root());
    const std::string name = "file:agent.db?mode=memory";
    LogCapture logs;
    {
        auto conn = open_connection(name);
        ASSERT_TRUE(conn.has_value()) << conn.error();
        sql_exec(conn->get(), "INSERT INTO settings (key, value) VALUES ('persisted', '1')");
    }
    const auto abs = fs::current_path() / name;
    EXPECT_TRUE(fs::is_regular_file(abs));
    EXPECT_EQ(logs.messages("kestrin_agent::db"),
              std::vector<std::string>{"Opening database connection at " + abs.string()});
    auto again = open_plain_connection(name);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(sql_column(again->get(), "SELECT key FROM settings"), std::vector<std::string>{"persisted"});

    auto nested = open_connection("sub/dir/agent.db");
    ASSERT_TRUE(nested.has_value()) << nested.error();
    EXPECT_TRUE(fs::is_regular_file(sandbox.path("sub/dir/agent.db")));
}

TEST_F(ConnectionTest, EachOpeningStepReportsItsOwnError) {
    sandbox.write_file("a-file", "x");
    struct Case {
        fs::path path;
        std::string error;
    } cases[] = {
        {sandbox.path("a-file/agent.db"), "Failed to create database directory: Not a directory"},
        {sandbox.path("a-file/deeper/agent.db"), "Failed to create database directory: Not a directory"},
        {sandbox.root(), "Failed to open database connection: unable to open database file"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto conn = open_connection(c.path);
        ASSERT_FALSE(conn.has_value()) << c.path;
        EXPECT_EQ(conn.error(), c.error) << c.path;
        EXPECT_TRUE(logs.messages("kestrin_agent::db::migrations").empty());
    }
}

TEST_F(ConnectionTest, DesktopPathLivesInTheApplicationDataFolder) {
    const auto dir = sandbox.path("home/.local/share/com.kestrin.agent");
    auto path = kestrin::db::get_db_path(dir);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, dir / "agent.db");

    auto none = kestrin::db::get_db_path(std::nullopt);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Failed to get app local data directory");

    auto conn = kestrin::db::get_connection(dir);
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_TRUE(fs::is_regular_file(dir / "agent.db"));
    EXPECT_EQ(kestrin::db::get_connection(std::nullopt).error(), "Failed to get app local data directory");

    // Without a folder given, the platform's one: $XDG_DATA_HOME/com.kestrin.agent here.
    EXPECT_EQ(kestrin::db::get_db_path().value(), dir / "agent.db");
    EXPECT_TRUE(kestrin::db::get_connection().has_value());
}

}  // namespace
