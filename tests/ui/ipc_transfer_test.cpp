// The queue commands through the dispatch: one transfer looked up, its status changed in the
// queue and then in its row of agent.db, and the queue counted by status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/sql_rows.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "platform/time.hpp"
#include "ui/ipc_support.hpp"

namespace kestrin::ui::ipc_test {
namespace {

using core::Transfer;
using core::TransferStatus;
using nlohmann::json;

// Holds transfers in the queue and mirrors them as rows, to follow each command through both.
class TransferCommandsTest : public IpcTest {
  protected:
    // A transfer held by the queue in the given status.
    Transfer hold(TransferStatus status) {
        // create gives a new id and created_at; the status and byte counts are then overwritten,
        // and add_transfer has a value on success.
        Transfer t = Transfer::create("/src/a.bin", "/dst/a.bin", "local");
        t.status = status;
        t.bytes_total = 100;
        t.bytes_transferred = 40;
        EXPECT_TRUE(state->queue.add_transfer(t).has_value());
        return t;
    }
    // Its row, as create_transfer would have stored it.
    void store_row(const Transfer& t) {
        // The row repeats the id, paths, protocol, status text and created_at, with 100 and 40
        // bytes as hold set them; ?1 to ?6 are bound in argument order.
        auto conn = open_db();
        auto done = db::execute(
            conn.get(),
            "INSERT INTO transfers (id, source, destination, protocol, status, bytes_total, "
            "bytes_transferred, created_at, retry_count, encryption_enabled) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 100, 40, ?6, 0, 0)",
            t.id.to_string(), t.source, t.destination, t.protocol, core::status_text(t.status), t.created_at);
        ASSERT_TRUE(done.has_value()) << done.error();
    }
    // status, completed_at, error_message of the row.
    std::vector<std::string> row(const Transfer& t) {
        // Returns status, completed_at and error_message as text, NULL shown as "NULL", or an
        // empty vector when no row has the id. The id is spliced in hyphenated form.
        auto conn = open_db();
        auto rows = testing::sql_rows(
            conn.get(), "SELECT status, completed_at, error_message FROM transfers WHERE id = '" +
                            t.id.to_string() + "'");
        return rows.empty() ? std::vector<std::string>{} : rows.front();
    }
    // Dereferences the lookup, so it is only for transfers the queue holds.
    TransferStatus queue_status(const Transfer& t) { return state->queue.get_transfer(t.id)->status; }
};

std::string upper(std::string s) {
    // Going through unsigned char keeps std::toupper away from negative values, which it does not
    // accept.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The four forms are 36 hyphenated characters, 32 simple ones (here in upper case), 38 braced and
// 45 after urn:uuid:. Each finds the same transfer, and the answer always gives the hyphenated id.
TEST_F(TransferCommandsTest, GetTransferReadsTheIdInEachOfTheFourForms) {
    const Transfer t = hold(TransferStatus::running);
    const std::string hyphenated = t.id.to_string();
    std::string simple;
    for (char c : hyphenated)
        if (c != '-') simple += c;
    for (const std::string& form :
         {hyphenated, upper(simple), "{" + hyphenated + "}", "urn:uuid:" + hyphenated}) {
        const Answer answer = call("get_transfer", {{"id", form}});
        ASSERT_TRUE(answer.ok) << form << ": " << answer.text;
        EXPECT_EQ(json::parse(answer.text)["id"], hyphenated) << form;
    }
    // A held transfer answers all its fields, with the byte counts hold set.
    EXPECT_EQ(
        call("get_transfer", {{"id", hyphenated}}),
        ok(R"({"id":")" + hyphenated +
           R"(","source":"/src/a.bin","destination":"/dst/a.bin","protocol":"local",)"
           R"("status":"running","bytes_total":100,"bytes_transferred":40,"created_at":")" +
           t.created_at +
           R"(","started_at":null,"completed_at":null,"error_message":null,"checksum":null,"retry_count":0,)"
           R"("encryption_enabled":false,"max_bandwidth_mbps":0,"chunk_size":10485760,)"
           R"("checkpoint_offset":null})"));
}

// An id the queue does not hold answers null with success, plus one INFO and one WARN line.
TEST_F(TransferCommandsTest, GetTransferOfAnIdTheQueueDoesNotHoldIsNullWithAWarning) {
    testing::LogCapture logs;
    const std::string id = "0f8e2c1a-9b7d-4e6f-8a5b-3c2d1e0f9a8b";
    EXPECT_EQ(call("get_transfer", {{"id", id}}), ok("null"));
    EXPECT_EQ(logs.messages(kCommands, "INFO"), std::vector<std::string>{"Getting transfer: " + id});
    EXPECT_EQ(logs.messages(kCommands, "WARN"), std::vector<std::string>{"Transfer not found: " + id});
}

// The length is counted in characters: "" is 0, "not-a-uuid" is 10, urn:uuid: and a simple id are
// 9 + 32 = 41, and a trailing é makes 37. Texts of a valid length fail on a non-hex g, misplaced
// hyphens, or parentheses instead of braces.
TEST_F(TransferCommandsTest, TextsThatAreNoUuidAreInvalidTransferIds) {
    const std::string length =
        "Invalid transfer ID: invalid length: expected 32, 36, 38 or 45 characters, found ";
    const std::string digits =
        "Invalid transfer ID: invalid UUID text: expected hexadecimal digits grouped 8-4-4-4-12, optionally "
        "in "
        "braces or after urn:uuid:";
    struct Case {
        std::string command, id, expected;
    };
    const std::vector<Case> cases = {
        {"get_transfer", "", length + "0"},
        {"get_transfer", "not-a-uuid", length + "10"},
        {"pause_transfer", "0f8e2c1a-9b7d-4e6f-8a5b-3c2d1e0f9a8g", digits},
        {"resume_transfer", "0f8e2c1a9b7d-4e6f-8a5b-3c2d1e0f9a8b-", digits},
        {"cancel_transfer", "(0f8e2c1a-9b7d-4e6f-8a5b-3c2d1e0f9a8b)", digits},
        {"cancel_transfer", "urn:uuid:0f8e2c1a9b7d4e6f8a5b3c2d1e0f9a8b", length + "41"},
        {"get_transfer", "0f8e2c1a-9b7d-4e6f-8a5b-3c2d1e0f9a8bé", length + "37"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, {{"id", c.id}}), error(c.expected)) << c.id;
}

// Pause is allowed only from running, resume only from paused, and cancel from queued, running or
// paused into failed. A refusal leaves queue and row unchanged and ends with the current status
// text, e.g. "Failed to pause transfer: Invalid state for operation: current state is queued".
TEST_F(TransferCommandsTest, StatusCommandsMoveTheQueueAndThenTheRow) {
    struct Case {
        const char* command;
        TransferStatus from;
        const char* refusal;  // nullptr: the change is made
        TransferStatus to;
        const char* row_status;
    };
    const char* const state_is = "Invalid state for operation: current state is ";
    const std::vector<Case> cases = {
        {"pause_transfer", TransferStatus::running, nullptr, TransferStatus::paused, "paused"},
        {"pause_transfer", TransferStatus::queued, "Failed to pause transfer: ", TransferStatus::queued,
         "queued"},
        {"pause_transfer", TransferStatus::paused, "Failed to pause transfer: ", TransferStatus::paused,
         "paused"},
        {"resume_transfer", TransferStatus::paused, nullptr, TransferStatus::running, "running"},
        {"resume_transfer", TransferStatus::running, "Failed to resume transfer: ", TransferStatus::running,
         "running"},
        {"resume_transfer", TransferStatus::completed,
         "Failed to resume transfer: ", TransferStatus::completed, "completed"},
        {"cancel_transfer", TransferStatus::queued, nullptr, TransferStatus::failed, "failed"},
        {"cancel_transfer", TransferStatus::running, nullptr, TransferStatus::failed, "failed"},
        {"cancel_transfer", TransferStatus::paused, nullptr, TransferStatus::failed, "failed"},
        {"cancel_transfer", TransferStatus::failed,
         "Failed to cancel transfer in queue: ", TransferStatus::failed, "failed"},
        {"cancel_transfer", TransferStatus::dead_letter,
         "Failed to cancel transfer in queue: ", TransferStatus::dead_letter, "dead_letter"},
        {"cancel_transfer", TransferStatus::completed,
         "Failed to cancel transfer in queue: ", TransferStatus::completed, "completed"},
    };
    for (const auto& c : cases) {
        // Every case gets a fresh transfer and row, so the cases do not share a status.
        const Transfer t = hold(c.from);
        store_row(t);
        const std::string id = t.id.to_string();
        const Answer expected =
            c.refusal ? error(std::string(c.refusal) + state_is + std::string(core::status_text(c.from)))
                      : ok("null");
        EXPECT_EQ(call(c.command, {{"id", id}}), expected)
            << c.command << " from " << core::status_text(c.from);
        EXPECT_EQ(queue_status(t), c.to) << c.command << " from " << core::status_text(c.from);
        const auto r = row(t);
        ASSERT_EQ(r.size(), 3U);
        EXPECT_EQ(r[0], c.row_status) << c.command << " from " << core::status_text(c.from);
        // Only a successful cancel writes "Transfer cancelled", an RFC 3339 completed_at and the
        // queue's error message. Pause and resume leave both NULL, and no command touches
        // bytes_transferred.
        const bool cancelled = !c.refusal && std::string(c.command) == "cancel_transfer";
        EXPECT_EQ(r[2], cancelled ? "Transfer cancelled" : "NULL");
        EXPECT_EQ(platform::parse_rfc3339(r[1]).has_value(), cancelled) << r[1];
        const auto held = state->queue.get_transfer(t.id);
        EXPECT_EQ(held->bytes_transferred, 40U);
        EXPECT_EQ(held->error_message.has_value(), cancelled);
    }
}

TEST_F(TransferCommandsTest, PauseAndResumeLogTheirOpeningAndSuccessLines) {
    const Transfer t = hold(TransferStatus::running);
    store_row(t);
    const std::string id = t.id.to_string();
    testing::LogCapture logs;
    // Subscribing before the calls means any progress message they sent would be waiting on the
    // receiver.
    auto progress = state->queue.subscribe();
    // Running, then paused, running again, then cancelled: each call logs an opening line and a
    // success line.
    EXPECT_EQ(call("pause_transfer", {{"id", id}}), ok("null"));
    EXPECT_EQ(call("resume_transfer", {{"id", id}}), ok("null"));
    EXPECT_EQ(call("cancel_transfer", {{"id", id}}), ok("null"));
    EXPECT_EQ(
        logs.messages(kCommands),
        (std::vector<std::string>{"Pausing transfer: " + id, "Transfer paused successfully: " + id,
                                  "Resuming transfer: " + id, "Transfer resumed successfully: " + id,
                                  "Cancelling transfer: " + id, "Transfer cancelled successfully: " + id}));
    // A change of status alone puts nothing on the progress channel.
    EXPECT_EQ(progress.try_recv().error().kind, core::RecvError::Kind::Empty);
}

TEST_F(TransferCommandsTest, QueueAndRowAreMatchedApart) {
    // Held by the queue without a row (a job's transfer): changed in the queue, null answered.
    const Transfer job_transfer = hold(TransferStatus::running);
    // A transfer with no row still changes in the queue and answers null.
    EXPECT_EQ(call("pause_transfer", {{"id", job_transfer.id.to_string()}}), ok("null"));
    EXPECT_EQ(queue_status(job_transfer), TransferStatus::paused);

    // A row whose transfer the queue does not hold (stored before the last start): refused.
    Transfer old = Transfer::create("/a", "/b", "local");
    old.status = TransferStatus::running;
    store_row(old);
    for (const char* command : {"pause_transfer", "resume_transfer", "cancel_transfer"}) {
        EXPECT_EQ(call(command, {{"id", old.id.to_string()}}),
                  error("Transfer not found: " + old.id.to_string()));
    }
    EXPECT_EQ(row(old)[0], "running");

    // Another form of the id changes the queue, matches no row and still succeeds.
    const Transfer t = hold(TransferStatus::running);
    store_row(t);
    std::string braced = "{";
    braced += upper(t.id.to_string());
    braced += '}';
    EXPECT_EQ(call("cancel_transfer", {{"id", braced}}), ok("null"));
    EXPECT_EQ(queue_status(t), TransferStatus::failed);
    EXPECT_EQ(row(t)[0], "running");
    EXPECT_EQ(call("get_transfer", {{"id", "urn:uuid:" + t.id.to_string()}}).ok, true);
    // The not-found text repeats the id exactly as sent.
    EXPECT_EQ(call("pause_transfer", {{"id", upper(old.id.to_string())}}),
              error("Transfer not found: " + upper(old.id.to_string())));
}

TEST_F(TransferCommandsTest, AFailedUpdateLeavesTheQueueInItsNewStatus) {
    // The trigger refuses every update of the row, so the queue change that comes first is kept:
    // paused in the queue, running in agent.db.
    const Transfer t = hold(TransferStatus::running);
    store_row(t);
    {
        auto conn = open_db();
        ASSERT_TRUE(db::execute(conn.get(),
                                "CREATE TRIGGER refuse BEFORE UPDATE ON transfers "
                                "BEGIN SELECT RAISE(ABORT, 'updates are refused'); END")
                        .has_value());
    }
    testing::LogCapture logs;
    const std::string id = t.id.to_string();
    EXPECT_EQ(call("pause_transfer", {{"id", id}}), error("Failed to update transfer: updates are refused"));
    EXPECT_EQ(logs.messages(kCommands, "ERROR"),
              std::vector<std::string>{"Failed to update transfer in database: updates are refused"});
    EXPECT_EQ(queue_status(t), TransferStatus::paused);
    EXPECT_EQ(row(t)[0], "running");
    // The queue is checked before the database, so a second pause is refused by the queue's own
    // status.
    EXPECT_EQ(call("pause_transfer", {{"id", id}}),
              error("Failed to pause transfer: Invalid state for operation: current state is paused"));
    // Cancel from paused still moves the queue to failed before the update fails.
    EXPECT_EQ(call("cancel_transfer", {{"id", id}}), error("Failed to update transfer: updates are refused"));
    EXPECT_EQ(queue_status(t), TransferStatus::failed);
}

TEST_F(TransferCommandsTest, ADatabaseThatCannotBeOpenedFailsAfterTheQueueChanged) {
    // No row is stored, since agent.db cannot be opened; the queue is changed before the
    // connection fails.
    app = unopenable_app(sandbox);
    const Transfer t = hold(TransferStatus::running);
    const Answer answer = call("pause_transfer", {{"id", t.id.to_string()}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(
        answer.text.starts_with("Failed to get database connection: Failed to create database directory: "))
        << answer.text;
    EXPECT_EQ(queue_status(t), TransferStatus::paused);
}

// The empty queue answers zeros for every field. After ten holds, each status counts its transfers
// and total is 10. The extra argument is ignored, and one log line is written.
TEST_F(TransferCommandsTest, StatsCountEveryHeldTransferOnceByStatus) {
    EXPECT_EQ(
        call("get_transfer_stats"),
        ok(R"({"total":0,"queued":0,"running":0,"paused":0,"completed":0,"failed":0,"dead_letter":0})"));
    for (auto s :
         {TransferStatus::queued, TransferStatus::queued, TransferStatus::running, TransferStatus::paused,
          TransferStatus::completed, TransferStatus::completed, TransferStatus::completed,
          TransferStatus::failed, TransferStatus::dead_letter, TransferStatus::dead_letter}) {
        (void)hold(s);
    }
    testing::LogCapture logs;
    EXPECT_EQ(
        call("get_transfer_stats", {{"extra", 1}}),
        ok(R"({"total":10,"queued":2,"running":1,"paused":1,"completed":3,"failed":1,"dead_letter":2})"));
    EXPECT_EQ(logs.messages(kCommands), std::vector<std::string>{"Getting transfer statistics"});
}

}  // namespace
}  // namespace kestrin::ui::ipc_test
