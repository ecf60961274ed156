// The data folder's hold as both programs take it: whatever is done to agent.lock while an agent
// holds the folder, a second one is turned away with the same text, and nothing of the first
// agent's files is touched by it.
#include "db/data_folder.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::db::DataFolder;
using kestrin::db::db_file_in;
using kestrin::db::hold_data_folder;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;

class DataFolderTest : public SandboxTest {
  protected:
    fs::path folder() const { return sandbox.path("data"); }
    fs::path record() const { return folder() / "agent.lock"; }

    // `data` made and held as a program holds it; each loss found is added to `lost`.
    static void hold(DataFolder& held, const fs::path& data, std::vector<std::string>& lost) {
        auto lock = hold_data_folder(db_file_in(data));
        ASSERT_TRUE(lock) << lock.error().text;
        held.hold(data, std::move(*lock), "kestrin_agent::db",
                  [&lost](const std::string& t) { lost.push_back(t); });
    }
};

using Opening = std::expected<kestrin::db::Connection, std::string>;

void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << sql;
    sqlite3_free(error);
}

// An opening through a folder whose name no longer leads to it (another folder swapped in, or
// nothing left) is refused, however it opens, and makes nothing: no agent.db or journal in the
// folder swapped in, no folder again where the held one was removed.
TEST_F(DataFolderTest, AnOpeningRefusedForALostFolderMakesNothing) {
    const std::string not_held(kestrin::db::kFolderNotHeldText);
    struct Way {
        const char* how;
        std::function<Opening(DataFolder&)> open;
        std::string error;
    };
    const std::vector<Way> ways = {
        {"migrated", [](DataFolder& f) { return f.open(); },
         "Failed to open database connection: " + not_held},
        {"plain", [](DataFolder& f) { return f.open_plain(); }, not_held},
        {"checked", [](DataFolder& f) { return f.open_checked(); },
         "Failed to open database connection: " + not_held},
    };
    struct Loss {
        const char* what;
        std::function<void(const fs::path& data, const fs::path& aside)> lose;
        bool named_after;  // a folder stands under the name afterwards
    };
    const std::vector<Loss> losses = {
        {"another folder swapped in",
         [](const fs::path& d, const fs::path& aside) {
             fs::create_directories(aside);
             ASSERT_EQ(kestrin::testing::exchange_folders(aside, d), "");
         },
         true},
        {"removed", [](const fs::path& d, const fs::path&) { fs::remove_all(d); }, false},
    };
    int n = 0;
    for (const auto& loss : losses) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(loss.what) + ", " + way.how);
            const fs::path data = sandbox.path("data-" + std::to_string(n));
            const fs::path aside = sandbox.path("aside-" + std::to_string(n++));
            DataFolder held;
            std::vector<std::string> lost;
            hold(held, data, lost);
            ASSERT_TRUE(way.open(held)) << "while held";
            loss.lose(data, aside);
            kestrin::testing::LogCapture logs;
            const auto refused = way.open(held);
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error(), way.error);
            EXPECT_EQ(lost.size(), 1u);
            EXPECT_EQ(logs.messages("kestrin_agent::db", "ERROR").size(), 1u);
            ASSERT_EQ(fs::exists(data), loss.named_after);
            if (loss.named_after) {
                EXPECT_TRUE(fs::is_empty(data)) << "the refused opening made something there";
            }
            // Later openings are refused too, without a second line.
            EXPECT_FALSE(way.open(held).has_value());
            EXPECT_EQ(lost.size(), 1u);
        }
    }
}

// A connection opened through the held folder keeps working on that folder wherever it goes:
// the journals of its later writes are made there, never under the folder's old name, which
// another folder has taken meanwhile.
TEST_F(DataFolderTest, TheJournalsFollowTheHeldFolder) {
    struct Case {
        const char* mode;
        std::vector<std::string> journals;  // beside agent.db while a write is under way
    };
    const std::vector<Case> cases = {{"DELETE", {"agent.db-journal"}},
                                     {"WAL", {"agent.db-shm", "agent.db-wal"}}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path data = sandbox.path("journal-" + std::to_string(n));
        const fs::path moved = sandbox.path("moved-" + std::to_string(n++));
        DataFolder held;
        std::vector<std::string> lost;
        hold(held, data, lost);
        auto conn = held.open();
        ASSERT_TRUE(conn) << conn.error();
        exec(conn->get(), "PRAGMA journal_mode=" + std::string(c.mode));
        // The held folder moves away; an empty folder takes its name.
        fs::rename(data, moved);
        fs::create_directories(data);
        exec(conn->get(), "BEGIN; CREATE TABLE t(x); INSERT INTO t VALUES (1)");
        for (const auto& journal : c.journals) EXPECT_TRUE(fs::exists(moved / journal)) << journal;
        EXPECT_TRUE(fs::is_empty(data));
        exec(conn->get(), "COMMIT");
        EXPECT_TRUE(fs::is_empty(data));
        EXPECT_EQ(kestrin::testing::sql_column(conn->get(), "SELECT x FROM t"),
                  std::vector<std::string>{"1"});
        EXPECT_TRUE(lost.empty());
    }
}

// A connection through the held folder and one opened by the file's name lock the same file: a
// second writer waits for the first, whichever road each came by.
TEST_F(DataFolderTest, OneWriterAtATimeWhicheverRoadItCameBy) {
    DataFolder held;
    std::vector<std::string> lost;
    hold(held, folder(), lost);
    auto through = held.open();
    ASSERT_TRUE(through) << through.error();
    auto by_name = kestrin::db::open_plain_connection(db_file_in(folder()));
    ASSERT_TRUE(by_name) << by_name.error();
    for (auto [first, second] :
         {std::pair{through->get(), by_name->get()}, std::pair{by_name->get(), through->get()}}) {
        sqlite3_busy_timeout(second, 0);
        exec(first, "BEGIN IMMEDIATE");
        EXPECT_EQ(sqlite3_exec(second, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
        exec(first, "COMMIT");
        exec(second, "BEGIN IMMEDIATE");
        exec(second, "COMMIT");
    }
}

TEST_F(DataFolderTest, ASecondAgentIsTurnedAwayWhateverIsDoneToTheRecord) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool holder_named;
    };
    const std::string holder =
        "(pid " + std::to_string(::getpid()) + ", " + program_invocation_short_name + ")";
    const std::vector<Case> cases = {
        {"left alone", [] {}, true},
        {"deleted", [&] { fs::remove(record()); }, false},
        {"renamed", [&] { fs::rename(record(), folder() / "agent.lock.old"); }, false},
        {"replaced",
         [&] {
             sandbox.write_file("data/new.lock", "");
             fs::rename(folder() / "new.lock", record());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder());
        auto first = hold_data_folder(db_file_in(folder()));
        ASSERT_TRUE(first.has_value()) << first.error().text;
        c.change();
        const std::string before = fs::exists(record()) ? read_file(record()) : "(none)";
        auto second = hold_data_folder(db_file_in(folder()));
        ASSERT_FALSE(second.has_value());
        EXPECT_TRUE(second.error().in_use);
        EXPECT_EQ(second.error().text, "Data folder " + folder().string() + " is in use by another agent" +
                                           (c.holder_named ? " " + holder : ""));
        // The one turned away wrote nothing: the record is as the change left it.
        EXPECT_EQ(fs::exists(record()) ? read_file(record()) : "(none)", before);
    }
}

}  // namespace
