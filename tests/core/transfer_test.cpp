/*
 * Pins down the Transfer lifecycle and its conversions: the text of each status, the result or
 * refusal of every status operation from every status, and the defaults of a new transfer. It also
 * covers how a CreateTransferRequest, a stored TransferRecord and the two error types map onto
 * Transfer. The state-machine test runs each operation through apply() against a table laid out in
 * kAll order, starting each time from in_status(), so every field change is measured against a
 * known earlier value. The record tests trace the conversion between bytes per second and the
 * whole-number max_bandwidth_mbps field.
 */
#include "core/transfer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/time.hpp"
#include "platform/uuid.hpp"

using kestrin::core::CompressionConfig;
using kestrin::core::CompressionMethod;
using kestrin::core::CreateTransferRequest;
using kestrin::core::kUnlimitedBandwidth;
using kestrin::core::ProtocolError;
using kestrin::core::QueueError;
using kestrin::core::Transfer;
using kestrin::core::TransferRecord;
using kestrin::core::TransferStatus;
using kestrin::platform::Uuid;

namespace {

// Listed in the enum's own order; the first test checks each position equals the underlying value,
// and the transition table's columns rely on that order.
constexpr TransferStatus kAll[] = {TransferStatus::queued, TransferStatus::running,
                                   TransferStatus::paused, TransferStatus::completed,
                                   TransferStatus::failed, TransferStatus::dead_letter};

// One tag per status operation, so a table row can name the call it drives.
enum class Op { start, pause, resume, complete, fail, cancel, dead_letter };

// Calls the matching member and passes its result on unchanged; the fixed texts given to fail and
// mark_dead_letter are the ones the transition test expects to find in error_message.
std::expected<void, QueueError> apply(Transfer& t, Op op) {
    switch (op) {
        case Op::start:
            return t.start();
        case Op::pause:
            return t.pause();
        case Op::resume:
            return t.resume();
        case Op::complete:
            return t.complete();
        case Op::fail:
            return t.fail("disk on fire");
        case Op::cancel:
            return t.cancel();
        case Op::dead_letter:
            return t.mark_dead_letter("gave up");
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return {};
}

// Indexes by the enum's underlying value, so this array must follow Op's declaration order; it is
// used only to label failures.
const char* name(Op op) {
    constexpr const char* names[] = {"start", "pause",  "resume",          "complete",
                                     "fail",  "cancel", "mark_dead_letter"};
    return names[static_cast<int>(op)];
}

// A transfer in the given status whose optional fields all hold earlier values,
// so that every operation's effect on them shows.
Transfer in_status(TransferStatus s) {
    // The status is assigned directly, without the state machine, so any status, even a final one,
    // can be a starting point.
    Transfer t = Transfer::create("/src/a", "/dst/a", "local");
    t.status = s;
    // Each optional field gets a value no operation would write, so a replaced field always
    // differs from its old value and a kept one stays equal.
    t.started_at = "2000-01-01T00:00:00+00:00";
    t.completed_at = "2000-01-01T00:00:01+00:00";
    t.error_message = "old message";
    t.bytes_transferred = 42;
    return t;
}

}  // namespace

// Each status prints as the text at its index and reads back to itself; text that differs only in
// case, spacing or an underscore is not recognised and reads as queued.
TEST(TransferStatusText, NamesAndReadingBack) {
    const char* texts[] = {"queued", "running", "paused", "completed", "failed", "dead_letter"};
    for (std::size_t i = 0; i < std::size(kAll); ++i) {
        EXPECT_EQ(static_cast<int>(kAll[i]), static_cast<int>(i));
        EXPECT_EQ(kestrin::core::to_string(kAll[i]), texts[i]);
        EXPECT_EQ(kestrin::core::transfer_status_from_text(texts[i]), kAll[i]);
    }
    for (const char* other : {"deadletter", "Queued", "RUNNING", "", " running", "completed "}) {
        // An unrecognised text gives queued rather than an error, so a bad stored status brings a
        // transfer back into the queue.
        EXPECT_EQ(kestrin::core::transfer_status_from_text(other), TransferStatus::queued) << other;
    }
}

// Every operation from every status: the new status, or the exact refusal.
TEST(TransferStatusMachine, EveryTransitionFromEveryStatus) {
    using S = TransferStatus;
    // One row per operation; the table allows start only from queued, and mark_dead_letter from
    // all six statuses, even completed and dead_letter itself.
    struct Row {
        Op op;
        // Resulting status per starting status (queued..dead_letter); nullopt = refused.
        std::optional<S> to[6];
    } rows[] = {
        {Op::start, {S::running, {}, {}, {}, {}, {}}},
        {Op::pause, {{}, S::paused, {}, {}, {}, {}}},
        {Op::resume, {{}, {}, S::running, {}, {}, {}}},
        {Op::complete, {{}, S::completed, {}, {}, {}, {}}},
        {Op::fail, {S::failed, S::failed, {}, {}, {}, {}}},
        {Op::cancel, {S::failed, S::failed, S::failed, {}, {}, {}}},
        {Op::dead_letter,
         {S::dead_letter, S::dead_letter, S::dead_letter, S::dead_letter, S::dead_letter, S::dead_letter}},
    };
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE(std::string(name(row.op)) + " from " + kestrin::core::to_string(kAll[i]));
            // A copy kept untouched, so a refusal can be checked to leave every field equal.
            const Transfer before = in_status(kAll[i]);
            Transfer t = before;
            const auto r = apply(t, row.op);
            if (!row.to[i]) {
                ASSERT_FALSE(r.has_value());
                // A refusal always has kind InvalidState and names the status the transfer was in,
                // e.g. pause from queued gives "... current state is queued".
                EXPECT_EQ(r.error().kind(), QueueError::Kind::InvalidState);
                EXPECT_EQ(r.error().message(), "Invalid state for operation: current state is " +
                                                   kestrin::core::to_string(kAll[i]));
                // Relies on Transfer's equality comparing every field, including the timestamps
                // and messages.
                EXPECT_EQ(t, before) << "a refused operation changes nothing";
                continue;
            }
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(t.status, *row.to[i]);
            EXPECT_EQ(t.bytes_transferred, 42u) << "no status operation touches the byte counts";
            // started_at: replaced only by start.
            if (row.op == Op::start) {
                // start writes a fresh time, which must parse as RFC 3339; resume is not start, so
                // it keeps the old one.
                EXPECT_NE(t.started_at, before.started_at);
                EXPECT_TRUE(kestrin::platform::parse_rfc3339(*t.started_at).has_value());
            } else {
                EXPECT_EQ(t.started_at, before.started_at);
            }
            // completed_at and error_message: the ending operations replace them.
            const bool ends = row.op == Op::complete || row.op == Op::fail || row.op == Op::cancel ||
                              row.op == Op::dead_letter;
            // Every ending operation, including mark_dead_letter from completed, stamps a new
            // completed_at with a "+00:00" offset.
            if (ends) {
                ASSERT_TRUE(t.completed_at.has_value());
                EXPECT_NE(t.completed_at, before.completed_at);
                EXPECT_NE(t.completed_at->find("+00:00"), std::string::npos);
            } else {
                EXPECT_EQ(t.completed_at, before.completed_at);
            }
            // complete leaves the earlier error message in place; cancel writes its own text, and
            // fail and mark_dead_letter keep the text given to them.
            const char* message = row.op == Op::fail          ? "disk on fire"
                                  : row.op == Op::cancel      ? "Transfer cancelled"
                                  : row.op == Op::dead_letter ? "gave up"
                                                              : "old message";
            EXPECT_EQ(t.error_message, message);
        }
    }
}

// A pause and resume between starts must not move started_at, so the start time stays that of the
// first run.
TEST(TransferStatusMachine, ResumeKeepsTheFirstStartTime) {
    Transfer t = Transfer::create("a", "b", "local");
    ASSERT_TRUE(t.start());
    const auto first = t.started_at;
    ASSERT_TRUE(t.pause());
    ASSERT_TRUE(t.resume());
    EXPECT_EQ(t.started_at, first);
}

TEST(TransferCreate, DefaultsOfANewTransfer) {
    const Transfer a = Transfer::create("/s", "/d", "ftp");
    const Transfer b = Transfer::create("/s", "/d", "ftp");
    EXPECT_NE(a.id, b.id);
    // In the canonical 36-character form, index 14 is the version digit, so '4' means each new id
    // is a random version 4 UUID.
    EXPECT_EQ(a.id.to_string()[14], '4') << "version 4";
    EXPECT_EQ(a.source, "/s");
    EXPECT_EQ(a.destination, "/d");
    EXPECT_EQ(a.protocol, "ftp");
    EXPECT_EQ(a.status, TransferStatus::queued);
    EXPECT_EQ(a.bytes_total, 0u);
    EXPECT_EQ(a.bytes_transferred, 0u);
    EXPECT_TRUE(kestrin::platform::parse_rfc3339(a.created_at).has_value());
    EXPECT_NE(a.created_at.find("+00:00"), std::string::npos);
    // Nothing has run yet, so all run-related optionals stay empty.
    EXPECT_FALSE(a.started_at || a.completed_at || a.error_message || a.checksum || a.checkpoint_offset);
    EXPECT_EQ(a.retry_count, 0u);
    EXPECT_EQ(a.max_bandwidth, kUnlimitedBandwidth);
    EXPECT_FALSE(a.encryption_enabled);
    EXPECT_FALSE(a.compress);
    EXPECT_FALSE(a.compression_config);
}

// The config is kept only when compress is true; with compress false a given config is dropped,
// and compress true without a config stays true with none.
TEST(TransferFromRequest, CompressionSettingsOnlyWithCompress) {
    CompressionConfig store;
    store.method = CompressionMethod::store;
    struct Case {
        bool compress;
        std::optional<CompressionConfig> config;
        bool want_compress;
        std::optional<CompressionConfig> want_config;
    } cases[] = {
        {false, store, false, std::nullopt},
        {false, std::nullopt, false, std::nullopt},
        {true, std::nullopt, true, std::nullopt},
        {true, store, true, store},
    };
    for (const auto& c : cases) {
        const CreateTransferRequest req{"/s", "/d", "sftp", c.compress, c.config};
        const Transfer t = Transfer::from_request(req);
        EXPECT_EQ(t.source, "/s");
        EXPECT_EQ(t.destination, "/d");
        EXPECT_EQ(t.protocol, "sftp");
        EXPECT_EQ(t.status, TransferStatus::queued);
        EXPECT_EQ(t.compress, c.want_compress);
        EXPECT_EQ(t.compression_config, c.want_config);
    }
}

// A record with no byte counts: both read as 0, and an upper-case id is read and held in lower
// case.
TEST(TransferFromRecord, FieldsIdAndBandwidth) {
    TransferRecord r;
    r.id = "0E8F2C4A-1B3D-4F5E-9A7B-6C5D4E3F2A1B";
    r.source = "/s";
    r.destination = "/d";
    r.protocol = "local";
    r.status = TransferStatus::paused;
    r.created_at = "2025-01-31T08:15:02+00:00";
    r.started_at = "2025-01-31T08:15:03+00:00";
    r.error_message = "e";
    r.checksum = "c";
    r.retry_count = 2;
    r.encryption_enabled = true;
    r.max_bandwidth_mbps = 10;
    r.checkpoint_offset = 4096;
    r.chunk_size = 1;
    const Transfer t = Transfer::from_record(r);
    EXPECT_EQ(t.id.to_string(), "0e8f2c4a-1b3d-4f5e-9a7b-6c5d4e3f2a1b");
    EXPECT_EQ(t.status, TransferStatus::paused);
    EXPECT_EQ(t.bytes_total, 0u) << "absent counts read as 0";
    EXPECT_EQ(t.bytes_transferred, 0u);
    EXPECT_EQ(t.created_at, r.created_at);
    EXPECT_EQ(t.started_at, r.started_at);
    EXPECT_FALSE(t.completed_at);
    EXPECT_EQ(t.error_message, "e");
    EXPECT_EQ(t.checksum, "c");
    EXPECT_EQ(t.retry_count, 2u);
    EXPECT_TRUE(t.encryption_enabled);
    // Megabits are scaled by one million: 10 becomes 10,000,000 bytes per second.
    EXPECT_EQ(t.max_bandwidth, 10'000'000u);
    EXPECT_EQ(t.checkpoint_offset, 4096u);
    EXPECT_FALSE(t.compress);
    EXPECT_FALSE(t.compression_config);

    // Round trip writes the id back in lower case.
    EXPECT_EQ(TransferRecord::from_transfer(t).id, "0e8f2c4a-1b3d-4f5e-9a7b-6c5d4e3f2a1b");

    // A stored 0 means no limit and maps to kUnlimitedBandwidth rather than to a zero rate.
    r.max_bandwidth_mbps = 0;
    r.bytes_total = 100;
    r.bytes_transferred = 50;
    const Transfer u = Transfer::from_record(r);
    EXPECT_EQ(u.max_bandwidth, kUnlimitedBandwidth);
    EXPECT_EQ(u.bytes_total, 100u);
    EXPECT_EQ(u.bytes_transferred, 50u);

    // The largest 32-bit value times one million exceeds 32 bits, so the product must be taken in
    // 64 bits to come out exact.
    r.max_bandwidth_mbps = 4294967295u;
    EXPECT_EQ(Transfer::from_record(r).max_bandwidth, 4294967295ULL * 1000000ULL) << "computed in 64 bits";
}

// Empty text, a non-UUID word and a UUID one digit short are all replaced by a new random id, so
// two reads of the same record get different ids.
TEST(TransferFromRecord, IdThatIsNoUuidGivesAFreshOne) {
    for (const char* bad : {"", "not-a-uuid", "0e8f2c4a-1b3d-4f5e-9a7b-6c5d4e3f2a1"}) {
        TransferRecord r;
        r.id = bad;
        const Transfer a = Transfer::from_record(r);
        const Transfer b = Transfer::from_record(r);
        EXPECT_NE(a.id, b.id) << bad;
        EXPECT_EQ(a.id.to_string()[14], '4');
    }
}

// A new transfer writes both counts as present zeros, its unlimited bandwidth as 0, no checkpoint,
// and a chunk size of 10 × 1024 × 1024.
TEST(TransferRecordFromTransfer, NewAndLimitedTransfers) {
    Transfer t = Transfer::create("/s", "/d", "local");
    const TransferRecord r = TransferRecord::from_transfer(t);
    EXPECT_EQ(r.id, t.id.to_string());
    EXPECT_EQ(r.bytes_total, std::optional<std::int64_t>(0));
    EXPECT_EQ(r.bytes_transferred, std::optional<std::int64_t>(0));
    EXPECT_EQ(r.max_bandwidth_mbps, 0u);
    EXPECT_EQ(r.chunk_size, 10485760u);
    EXPECT_FALSE(r.checkpoint_offset);
    EXPECT_EQ(r.created_at, t.created_at);
    EXPECT_EQ(r.status, TransferStatus::queued);

    struct Case {
        std::uint64_t bytes_per_second;
        std::uint32_t mbps;
    } cases[] = {{2'500'000, 2}, {999'999, 0}, {1'000'000, 1}, {10'000'000, 10}};
    for (const auto& c : cases) {
        t.max_bandwidth = c.bytes_per_second;
        EXPECT_EQ(TransferRecord::from_transfer(t).max_bandwidth_mbps, c.mbps) << c.bytes_per_second;
    }
    // Once set, checkpoint, retries and counts are written as present values equal to the
    // transfer's.
    t.checkpoint_offset = 8192;
    t.retry_count = 3;
    t.bytes_total = 9;
    t.bytes_transferred = 7;
    const TransferRecord s = TransferRecord::from_transfer(t);
    EXPECT_EQ(s.checkpoint_offset, std::optional<std::int64_t>(8192));
    EXPECT_EQ(s.retry_count, 3);
    EXPECT_EQ(s.bytes_total, std::optional<std::int64_t>(9));
    EXPECT_EQ(s.bytes_transferred, std::optional<std::int64_t>(7));
}

// QueueError labels its io kind "I/O error" while ProtocolError writes "IO error"; both give an
// error code's system text followed by "(os error N)", and the two checksum kinds share one
// format.
TEST(TransferErrors, MessagesOfEveryVariant) {
    const Uuid id = *Uuid::parse("0e8f2c4a-1b3d-4f5e-9a7b-6c5d4e3f2a1b");
    const std::error_code enoent(ENOENT, std::system_category());
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {QueueError::io(enoent).message(), "I/O error: No such file or directory (os error 2)"},
        {QueueError::database("locked").message(), "Database error: locked"},
        {QueueError::protocol("x").message(), "Protocol error: x"},
        {QueueError::not_found(id).message(), "Transfer not found: 0e8f2c4a-1b3d-4f5e-9a7b-6c5d4e3f2a1b"},
        {QueueError::invalid_state(TransferStatus::dead_letter).message(),
         "Invalid state for operation: current state is dead_letter"},
        {QueueError::checksum_mismatch("aa", "bb").message(), "Checksum mismatch: expected aa, got bb"},
        {QueueError::cancelled().message(), "Transfer cancelled"},
        {QueueError::compression("bad zip").message(), "Compression error: bad zip"},
        {ProtocolError::source_not_found("/x y").message(), "Source file not found: /x y"},
        {ProtocolError::destination_invalid("d").message(), "Destination path invalid: d"},
        {ProtocolError::io(enoent).message(), "IO error: No such file or directory (os error 2)"},
        {ProtocolError::io(std::string("failed to write whole buffer")).message(),
         "IO error: failed to write whole buffer"},
        {ProtocolError::checksum_mismatch("aa", "bb").message(), "Checksum mismatch: expected aa, got bb"},
        {ProtocolError::transfer_failed("Unsupported protocol: x").message(),
         "Transfer failed: Unsupported protocol: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
