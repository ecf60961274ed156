// Triggers and firings in a real agent.db: upserts that keep a trigger's
// firings, name clashes, stale deletion and the lookup by dashboard id.
#include "triggers/persistence.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/sql_rows.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"

namespace {

using kestrin::testing::sql_column;
using kestrin::testing::sql_exec;
using kestrin::testing::sql_rows;
using kestrin::testing::SqlRow;
using kestrin::triggers::Trigger;
using kestrin::triggers::TriggerFiring;
namespace persistence = kestrin::triggers::persistence;

// Builds a trigger with every required column set to a fixed value. The dashboard id is absent
// unless given, and host, port, username and key stay unset.
Trigger trigger_of(std::string id, std::string name, std::optional<std::string> server_id = std::nullopt) {
    Trigger t;
    t.id = std::move(id);
    t.name = std::move(name);
    t.watch_dir = "/data/in";
    t.glob_pattern = "*.csv";
    t.exclude_patterns = {"*.tmp"};
    t.destination_template = "/data/out/{{filename}}";
    t.debounce_ms = 2000;
    t.enabled = true;
    t.protocol = "local";
    t.created_at = "2025-01-01T00:00:00+00:00";
    t.updated_at = "2025-01-01T00:00:00+00:00";
    t.server_trigger_id = std::move(server_id);
    return t;
}

// Builds a firing of the given trigger with fixed paths and time, leaving transfer_id and
// error_message unset.
TriggerFiring firing_of(std::string id, std::string trigger_id) {
    TriggerFiring f;
    f.id = std::move(id);
    f.trigger_id = std::move(trigger_id);
    f.file_path = "/data/in/a.csv";
    f.destination_path = "/data/out/a.csv";
    f.fired_at = "2025-01-01T00:00:01+00:00";
    return f;
}

class TriggerPersistenceTest : public kestrin::testing::SandboxTest {
  protected:
    // Opens a real agent.db in the sandbox. The tests rely on it already holding the triggers and
    // trigger_firings tables.
    void SetUp() override {
        auto conn = kestrin::db::open_connection(sandbox.path("agent.db"));
        ASSERT_TRUE(conn.has_value()) << conn.error();
        conn_ = std::move(*conn);
    }
    sqlite3* db() { return conn_.get(); }
    // An ASSERT in a void helper ends only the helper. The failure is still recorded, and the
    // calling test goes on.
    void save(const Trigger& t) {
        auto saved = persistence::save_trigger(db(), t);
        ASSERT_TRUE(saved.has_value()) << saved.error();
    }
    void fire(const std::string& id, const std::string& trigger_id) {
        auto fired = persistence::insert_trigger_firing(db(), firing_of(id, trigger_id));
        ASSERT_TRUE(fired.has_value()) << fired.error();
    }
    // Ordering by id keeps the comparisons independent of insertion order.
    std::vector<SqlRow> trigger_rows() { return sql_rows(db(), "SELECT id, name FROM triggers ORDER BY id"); }
    std::vector<std::string> firing_ids() {
        return sql_column(db(), "SELECT id FROM trigger_firings ORDER BY id");
    }

    kestrin::db::Connection conn_;
};

TEST_F(TriggerPersistenceTest, StoresEveryColumnAndReadsBackByDashboardId) {
    Trigger t = trigger_of("t1", "inbox", "srv-1");
    // The last pattern holds quotes, so the stored JSON must escape them, as the expected row
    // shows.
    t.exclude_patterns = {"*.tmp", "logs/", "say \"hi\""};
    t.enabled = false;
    t.protocol = "sftp";
    t.host = "sftp.example.test";
    t.port = 2222;
    t.username = "agent";
    t.private_key_path = "/keys/id_ed25519";
    save(t);
    EXPECT_EQ(sql_rows(db(), "SELECT exclude_patterns, debounce_ms, enabled, port FROM triggers"),
              (std::vector<SqlRow>{{R"(["*.tmp","logs/","say \"hi\""])", "2000", "0", "2222"}}));

    auto found = persistence::find_trigger_by_server_id(db(), "srv-1");
    ASSERT_TRUE(found.has_value()) << found.error();
    // Reading back yields the same trigger in every field.
    EXPECT_EQ(*found, std::optional<Trigger>(t));
    // An unknown dashboard id is a successful lookup with no trigger, not an error.
    EXPECT_EQ(persistence::find_trigger_by_server_id(db(), "srv-2").value(), std::nullopt);
}

TEST_F(TriggerPersistenceTest, NoPatternsAndNoPortAreStoredAsEmptyArrayAndNull) {
    Trigger t = trigger_of("t1", "inbox");
    t.exclude_patterns.clear();
    save(t);
    // An empty pattern list is stored as "[]", while unset optionals are stored as SQL NULL.
    EXPECT_EQ(sql_rows(db(), "SELECT exclude_patterns, port, server_trigger_id, host FROM triggers"),
              (std::vector<SqlRow>{{"[]", "NULL", "NULL", "NULL"}}));
}

// Saving again updates the row in place: one row with the second call's
// values, and the firings recorded for it are still there.
TEST_F(TriggerPersistenceTest, SavingAgainUpdatesInPlaceAndKeepsTheFirings) {
    save(trigger_of("t1", "inbox", "srv-1"));
    fire("f1", "t1");
    fire("f2", "t1");
    // rowid is compared afterwards. An unchanged rowid shows the row was updated, not deleted and
    // inserted again.
    const auto rowid_before = sql_column(db(), "SELECT rowid FROM triggers");

    Trigger second = trigger_of("t1", "inbox renamed", "srv-1");
    second.glob_pattern = "*.json";
    second.updated_at = "2025-01-02T00:00:00+00:00";
    second.port = 21;
    save(second);

    EXPECT_EQ(trigger_rows(), (std::vector<SqlRow>{{"t1", "inbox renamed"}}));
    EXPECT_EQ(persistence::find_trigger_by_server_id(db(), "srv-1").value(), std::optional<Trigger>(second));
    // Both firings survive the second save.
    EXPECT_EQ(firing_ids(), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(sql_column(db(), "SELECT rowid FROM triggers"), rowid_before);
}

// A name held by another row: that row gives way with its firings, as the
// replace of the original design did; the saved trigger's own firings stay.
TEST_F(TriggerPersistenceTest, NameHeldByAnotherRowReplacesThatRow) {
    save(trigger_of("old", "inbox"));
    fire("f-old", "old");
    // "new" takes the name "inbox" from "old", so "old" is removed together with its firing f-old.
    save(trigger_of("new", "inbox"));
    EXPECT_EQ(trigger_rows(), (std::vector<SqlRow>{{"new", "inbox"}}));
    EXPECT_TRUE(firing_ids().empty());

    save(trigger_of("other", "outbox"));
    fire("f-new", "new");
    fire("f-other", "other");
    // This time the clash is with "other", which goes together with f-other. f-new belongs to the
    // saved row and stays.
    save(trigger_of("new", "outbox"));
    EXPECT_EQ(trigger_rows(), (std::vector<SqlRow>{{"new", "outbox"}}));
    EXPECT_EQ(firing_ids(), std::vector<std::string>{"f-new"});
}

TEST_F(TriggerPersistenceTest, FailedSaveLeavesTheStoredRowsAsTheyWere) {
    save(trigger_of("a", "inbox"));
    save(trigger_of("b", "outbox"));
    fire("f-b", "b");
    // Saving this would rename "a" to "outbox" and displace "b", but the oversized debounce makes
    // the save fail.
    Trigger bad = trigger_of("a", "outbox");
    // 2^64 - 1 does not fit SQLite's signed 64-bit integer, so binding fails.
    bad.debounce_ms = std::numeric_limits<std::uint64_t>::max();
    auto saved = persistence::save_trigger(db(), bad);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "Integer 18446744073709551615 is too large to be stored");
    // Neither the rename nor the removal of "b" took effect, and f-b is still there.
    EXPECT_EQ(trigger_rows(), (std::vector<SqlRow>{{"a", "inbox"}, {"b", "outbox"}}));
    EXPECT_EQ(firing_ids(), std::vector<std::string>{"f-b"});

    // Nothing is left open: the next save commits on its own.
    save(trigger_of("c", "third"));
    // Autocommit is on again, so no transaction was left open after the save.
    EXPECT_TRUE(sqlite3_get_autocommit(db()));
}

TEST_F(TriggerPersistenceTest, SaveNestsInsideACallersTransaction) {
    sql_exec(db(), "BEGIN");
    // The save does not commit on its own inside the caller's transaction, so the rollback removes
    // it.
    save(trigger_of("a", "inbox"));
    sql_exec(db(), "ROLLBACK");
    EXPECT_TRUE(trigger_rows().empty());
}

TEST_F(TriggerPersistenceTest, UpsertIsLoggedAtDebugWithTheServerIdInDebugForm) {
    kestrin::testing::LogCapture logs({"kestrin_agent::triggers::persistence"});
    // The quotes in the server id show up escaped in the debug form.
    save(trigger_of("a", "inbox", "srv-\"1\""));
    save(trigger_of("b", "outbox"));
    EXPECT_EQ(logs.messages("kestrin_agent::triggers::persistence", "DEBUG"),
              (std::vector<std::string>{R"(Upserting trigger: inbox (server_id: Some("srv-\"1\"")))",
                                        "Upserting trigger: outbox (server_id: None)"}));
}

TEST_F(TriggerPersistenceTest, StaleDeletionKeepsListedAndUnlinkedTriggers) {
    const auto fill = [&] {
        sql_exec(db(), "DELETE FROM triggers");
        // Three triggers linked to dashboard ids A, B and C, plus tn with none. tc and ta each get
        // a firing.
        save(trigger_of("ta", "a", "A"));
        save(trigger_of("tb", "b", "B"));
        save(trigger_of("tc", "c", "C"));
        save(trigger_of("tn", "n"));
        fire("f-c", "tc");
        fire("f-a", "ta");
    };
    fill();
    const std::vector<std::string> wanted = {"A", "B"};
    // C is not in the list, so tc goes along with its firing f-c. tn has no dashboard id and is
    // kept.
    ASSERT_TRUE(persistence::delete_stale_triggers(db(), wanted).has_value());
    EXPECT_EQ(sql_column(db(), "SELECT id FROM triggers ORDER BY id"),
              (std::vector<std::string>{"ta", "tb", "tn"}));
    EXPECT_EQ(firing_ids(), std::vector<std::string>{"f-a"});

    fill();
    // With an empty list every trigger goes, tn included, along with every firing.
    ASSERT_TRUE(persistence::delete_stale_triggers(db(), {}).has_value());
    EXPECT_TRUE(trigger_rows().empty());
    EXPECT_TRUE(firing_ids().empty());
}

TEST_F(TriggerPersistenceTest, FiringsRoundTripAndNeedTheirTrigger) {
    save(trigger_of("t1", "inbox"));
    TriggerFiring f = firing_of("f1", "t1");
    f.transfer_id = "0f8e0a56-8f0a-4d8e-9f2a-1b2c3d4e5f60";
    f.error_message = "Failed to create job: disk full";
    // Here transfer_id and error_message are set. The second firing leaves them unset, so they
    // read back as NULL.
    ASSERT_TRUE(persistence::insert_trigger_firing(db(), f).has_value());
    fire("f2", "t1");
    EXPECT_EQ(
        sql_rows(db(),
                 "SELECT id, trigger_id, file_path, destination_path, transfer_id, fired_at, error_message "
                 "FROM trigger_firings ORDER BY id"),
        (std::vector<SqlRow>{
            {"f1", "t1", "/data/in/a.csv", "/data/out/a.csv", *f.transfer_id, f.fired_at, *f.error_message},
            {"f2", "t1", "/data/in/a.csv", "/data/out/a.csv", "NULL", f.fired_at, "NULL"}}));

    // The firing's trigger must exist. SQLite's foreign key message comes back as the error.
    auto orphan = persistence::insert_trigger_firing(db(), firing_of("f3", "ghost"));
    ASSERT_FALSE(orphan.has_value());
    EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
}

TEST_F(TriggerPersistenceTest, LookupToleratesOddStoredValues) {
    save(trigger_of("t1", "inbox", "srv-1"));
    // Stored values that break the column's rules: patterns that are not JSON, a port above 65535,
    // and a blob for the host.
    sql_exec(db(), "UPDATE triggers SET exclude_patterns = 'not json', port = 70000, host = x'00'");
    auto found = persistence::find_trigger_by_server_id(db(), "srv-1");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    // Each bad value reads as empty or unset, and the lookup still succeeds.
    EXPECT_TRUE((*found)->exclude_patterns.empty());
    EXPECT_EQ((*found)->port, std::nullopt);
    EXPECT_EQ((*found)->host, std::nullopt);

    // Nested a million levels deep: refused before a tree is built.
    sql_exec(db(), "UPDATE triggers SET exclude_patterns = '" + std::string(1'000'000, '[') +
                       std::string(1'000'000, ']') + "'");
    found = persistence::find_trigger_by_server_id(db(), "srv-1");
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_TRUE((*found)->exclude_patterns.empty());

    // A negative debounce cannot become the unsigned field, so the lookup fails, naming the column
    // and its index.
    sql_exec(db(), "UPDATE triggers SET debounce_ms = -5");
    EXPECT_EQ(persistence::find_trigger_by_server_id(db(), "srv-1").error(),
              "Integer -5 out of range at index: 6, name: debounce_ms");
}

TEST_F(TriggerPersistenceTest, SqliteErrorsComeBackUnchanged) {
    // Without the tables every call fails with SQLite's own message, unchanged.
    sql_exec(db(), "DROP TABLE trigger_firings; DROP TABLE triggers");
    EXPECT_EQ(persistence::save_trigger(db(), trigger_of("a", "inbox")).error(), "no such table: triggers");
    // Even the failed save leaves no transaction open.
    EXPECT_TRUE(sqlite3_get_autocommit(db()));
    // Both the empty and the non-empty id list reach the triggers table and fail there.
    EXPECT_EQ(persistence::delete_stale_triggers(db(), {}).error(), "no such table: triggers");
    const std::vector<std::string> ids = {"A"};
    EXPECT_EQ(persistence::delete_stale_triggers(db(), ids).error(), "no such table: triggers");
    EXPECT_EQ(persistence::insert_trigger_firing(db(), firing_of("f", "a")).error(),
              "no such table: trigger_firings");
    EXPECT_EQ(persistence::find_trigger_by_server_id(db(), "A").error(), "no such table: triggers");
}

}  // namespace
