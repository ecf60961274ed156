// An agent.db that a writer killed in the middle of a transaction left damaged, or another
// program's database in its place, is named and refused at the start: one ERROR line naming
// the file and what is wrong, exit code 1, and nothing run on it (another program's file is
// not changed by a byte). A journal that plays back whole, and the agent's own file of an older
// layout, start as ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "headless_bin/console_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using kestrin::testing::wait_until;
using namespace kestrin::testing::console;

// The messages of the ERROR lines, of any target.
std::vector<std::string> error_lines(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        const auto end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? out.size() : end + 1;
        const auto level = line.find(" ERROR ");
        if (level == std::string::npos) continue;
        const auto colon = line.find(": ", level);
        if (colon != std::string::npos) lines.push_back(line.substr(colon + 2));
    }
    return lines;
}

void sql(sqlite3* conn, const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(conn, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        ADD_FAILURE() << text << ": " << (error ? error : "?");
        sqlite3_free(error);
    }
}

void write_database(const fs::path& path, const std::string& schema) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sql(raw, schema);
    sqlite3_close(raw);
}

// A child process writes rows in one transaction with a page cache so small that changed pages
// reach the file before the commit, and is killed (SIGKILL) before it commits: the journal it
// leaves beside the file is hot, and the file holds half of the transaction.
void kill_writer_mid_transaction(const fs::path& db) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* conn = nullptr;
        if (sqlite3_open(db.c_str(), &conn) != SQLITE_OK) ::_exit(3);
        sqlite3_exec(conn, "PRAGMA cache_size = 2; BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < 3000; ++i) {
            const std::string row =
                "INSERT INTO transfers (id, source, destination, protocol, status, created_at) "
                "VALUES ('half-" +
                std::to_string(i) + "', '/in/" + std::string(200, 'a' + i % 26) +
                "', '/out/x', 'local', 'pending', '2026-01-01T00:00:" + std::to_string(i % 60) + "Z')";
            if (sqlite3_exec(conn, row.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(4);
        }
        ::raise(SIGKILL);
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

// What SQLite's own integrity check says of a copy of `db` and its journal, once played back.
std::string integrity_of_a_copy(const fs::path& db, const fs::path& scratch) {
    fs::create_directories(scratch);
    fs::copy_file(db, scratch / "agent.db");
    fs::copy_file(fs::path(db.string() + "-journal"), scratch / "agent.db-journal");
    sqlite3* conn = nullptr;
    if (sqlite3_open((scratch / "agent.db").c_str(), &conn) != SQLITE_OK) return "cannot open";
    std::string result;
    sqlite3_exec(
        conn, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            auto& text = *static_cast<std::string*>(out);
            if (text.empty()) text = values[0] ? values[0] : "";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(conn);
    return result;
}

class DamagedDatabaseTest : public ConsoleProgramTest {
  protected:
    fs::path data() const { return sandbox.path("data"); }
    fs::path db() const { return data() / "agent.db"; }

    // Starts the agent on the data folder and waits for it to end by itself or to run; one that
    // runs is stopped. The output and whether it ended by itself.
    std::pair<ProcessOutput, bool> start_and_settle() {
        auto r = start({"--headless", "-d", dash.url(), "--data-dir", data().string()});
        EXPECT_TRUE(wait_until([&] {
            return r.output.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                   r.logged(kRunningLine);
        }));
        if (r.output.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            auto out = r.output.get();
            if (!out) throw std::runtime_error(out.error());
            return {*out, true};
        }
        return {stop_with(r, SIGINT), false};
    }
};

TEST_F(DamagedDatabaseTest, AJournalThatDoesNotPlayBackWholeIsNamedAndNothingRuns) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& journal)> damage;  // empty: left as the kill left it
    };
    const std::vector<Case> cases = {
        {"the journal as the kill left it", {}},
        {"bytes flipped in the journal",
         [](const fs::path& journal) {
             std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
             const auto size = static_cast<std::streamoff>(fs::file_size(journal));
             // A run of whole pages' worth of bytes: the journal's checksums see some of them.
             for (std::streamoff at = size / 3; at < size / 3 + 8192; ++at) {
                 f.seekg(at);
                 const char c = static_cast<char>(f.get());
                 f.seekp(at);
                 f.put(static_cast<char>(~c));
             }
         }},
        {"the journal cut short",
         [](const fs::path& journal) { fs::resize_file(journal, fs::file_size(journal) / 3); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        ASSERT_TRUE(kestrin::db::open_connection(db()));
        kill_writer_mid_transaction(db());
        const fs::path journal = db().string() + "-journal";
        ASSERT_GT(fs::file_size(journal), 0u) << "the killed writer left no journal";
        if (c.damage) c.damage(journal);
        const std::string integrity =
            integrity_of_a_copy(db(), sandbox.path("scratch" + std::to_string(++n)));

        if (!c.damage) {
            // Played back whole: the agent starts on the file as it was before the transaction.
            ASSERT_EQ(integrity, "ok");
            const auto [out, ended] = start_and_settle();
            EXPECT_FALSE(ended) << out.stdout_bytes;
            EXPECT_EQ(out.exit_code, 0);
            EXPECT_EQ(error_lines(out.stdout_bytes), std::vector<std::string>{}) << out.stdout_bytes;
            continue;
        }
        ASSERT_NE(integrity, "ok") << "the damage left a whole file: the case proves nothing";
        const auto [out, ended] = start_and_settle();
        EXPECT_TRUE(ended) << "the agent ran on a damaged file:\n" << out.stdout_bytes;
        EXPECT_EQ(out.exit_code, 1);
        const auto errors = error_lines(out.stdout_bytes);
        ASSERT_EQ(errors.size(), 1u) << out.stdout_bytes;
        // SQLite's own words follow: the check's findings, or the error that stopped it.
        const std::string named = "The database " + db().string() + " is damaged: ";
        EXPECT_TRUE(errors[0].starts_with(named) && errors[0].size() > named.size())
            << errors[0] << "\nSQLite's check of a copy: " << integrity;
        EXPECT_FALSE(has(run_messages(out.stdout_bytes), "Cron scheduler started"));
    }
}

TEST_F(DamagedDatabaseTest, AnotherProgramsDatabaseIsNamedAndLeftAsItWas) {
    struct Case {
        const char* name;
        std::string schema;
        std::string reason;  // empty: the agent's own, started on
    };
    const std::vector<Case> cases = {
        {"a jobs table of its own",
         "CREATE TABLE jobs (job_no INTEGER PRIMARY KEY, title TEXT NOT NULL, due TEXT);"
         "INSERT INTO jobs (title, due) VALUES ('taxes', '2027-04-01');",
         "its table jobs has no column id"},
        {"none of the agent's tables",
         "CREATE TABLE photos (id INTEGER PRIMARY KEY, path TEXT); CREATE TABLE albums (id INTEGER PRIMARY "
         "KEY);",
         "it holds none of the agent's tables (albums, photos)"},
        {"the agent's own file of an older layout",
         "CREATE TABLE transfers (id TEXT PRIMARY KEY, source TEXT NOT NULL, destination TEXT NOT NULL, "
         "protocol TEXT NOT NULL, status TEXT NOT NULL, bytes_total INTEGER, bytes_transferred INTEGER, "
         "created_at TEXT NOT NULL, started_at TEXT, completed_at TEXT, error_message TEXT, checksum TEXT, "
         "retry_count INTEGER NOT NULL DEFAULT 0);"
         "CREATE TABLE jobs (id TEXT PRIMARY KEY, name TEXT NOT NULL, schedule TEXT NOT NULL, source TEXT "
         "NOT NULL, "
         "destination TEXT NOT NULL, protocol TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, "
         "created_at TEXT NOT NULL, last_run_at TEXT, next_run_at TEXT);",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data());
        fs::create_directories(data());
        write_database(db(), c.schema);
        const std::string before = read_file(db());
        const auto [out, ended] = start_and_settle();
        if (c.reason.empty()) {
            EXPECT_FALSE(ended) << out.stdout_bytes;
            EXPECT_EQ(out.exit_code, 0);
            EXPECT_EQ(error_lines(out.stdout_bytes), std::vector<std::string>{}) << out.stdout_bytes;
            continue;
        }
        EXPECT_TRUE(ended) << "the agent ran on another program's file:\n" << out.stdout_bytes;
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(error_lines(out.stdout_bytes), std::vector<std::string>{"The database " + db().string() +
                                                                          " is not the agent's: " + c.reason})
            << out.stdout_bytes;
        EXPECT_TRUE(read_file(db()) == before) << "the file was changed";
        EXPECT_FALSE(fs::exists(db().string() + "-journal"));
    }
}

}  // namespace
