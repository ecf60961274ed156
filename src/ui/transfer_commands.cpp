/*
 * Serves the page's transfer commands against the in-memory queue and agent.db. Pause, resume and
 * cancel differ only in a StatusCommand constant; change_status checks the id, confirms the queue
 * holds the transfer, applies the queue transition and then writes the row, with status commands
 * taking turns on state.status_order. get_transfer and get_transfer_stats read the queue alone.
 * uuid_reader_message turns a rejected id into a length or format message.
 */
#include "ui/transfer_commands.hpp"

#include <fmt/format.h>

#include <mutex>

#include "db/connection.hpp"
#include "db/transfer_store.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "ui/app_db.hpp"
#include "ui/command_log.hpp"

namespace kestrin::ui {
namespace {

using core::QueueError;
using core::Transfer;

// What tells the three status commands apart.
struct StatusCommand {
    // Log format with one placeholder, filled with the transfer id.
    const char* opening;
    // Format filled with the queue error's message when the transition fails.
    const char* failure_prefix;
    const char* success;
    // The Transfer member that moves the queued transfer to its new status.
    std::expected<void, QueueError> (Transfer::*transition)();
    // The status written to the agent.db row once the queue changed.
    const char* row_status;
};

constexpr StatusCommand kPause{"Pausing transfer: {}", "Failed to pause transfer: {}",
                               "Transfer paused successfully: {}", &Transfer::pause, "paused"};
constexpr StatusCommand kResume{"Resuming transfer: {}", "Failed to resume transfer: {}",
                                "Transfer resumed successfully: {}", &Transfer::resume, "running"};
// Cancel records the row as failed, with a finish time and message written by write_row.
constexpr StatusCommand kCancel{"Cancelling transfer: {}", "Failed to cancel transfer in queue: {}",
                                "Transfer cancelled successfully: {}", &Transfer::cancel, "failed"};

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); "é" as bytes C3 A9 counts 1,
// since only C3 passes the mask test.
std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    }
    return n;
}

std::expected<platform::Uuid, std::string> parse_id(const std::string& id) {
    auto parsed = platform::Uuid::parse(id);
    // The error names the transfer id's fault through uuid_reader_message.
    if (!parsed) return std::unexpected(fmt::format("Invalid transfer ID: {}", uuid_reader_message(id)));
    return *parsed;
}

std::expected<void, std::string> write_row(const StatusCommand& command, const AppHandle& app,
                                           const std::string& id) {
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    std::expected<void, std::string> updated;
    // Chosen by address, so the command must be the kCancel constant itself; a copy of it would
    // take the plain status write.
    if (&command == &kCancel) {
        const std::string now = platform::now_rfc3339();
        // The finish time is the current time as RFC 3339 text.
        updated = db::finish_transfer(conn->get(), id, command.row_status, now, "Transfer cancelled");
    } else {
        updated = db::set_transfer_status(conn->get(), id, command.row_status);
    }
    if (!updated) {
        commands_logger()->error("Failed to update transfer in database: {}", updated.error());
        return std::unexpected(fmt::format("Failed to update transfer: {}", updated.error()));
    }
    return {};
}

std::expected<void, std::string> change_status(const StatusCommand& command, const AppState& state,
                                               const AppHandle& app, const std::string& id) {
    // The formats are runtime strings in the table, hence fmt::runtime.
    commands_logger()->info(fmt::runtime(command.opening), id);
    auto uuid = parse_id(id);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    // This lookup only tells an unknown id apart; the transition below may still refuse the
    // change.
    if (!state.queue.get_transfer(*uuid)) return std::unexpected(fmt::format("Transfer not found: {}", id));
    // Status commands take turns from the queue change to the row write, so that overlapping
    // commands on one transfer leave its row in the queue's final status. The queue's own lock
    // is not held meanwhile; only other status commands wait.
    std::lock_guard in_turn(*state.status_order);
    // Calls the command's member pointer on the queued transfer; its QueueError message feeds
    // failure_prefix.
    auto changed =
        state.queue.update_transfer(*uuid, [&command](Transfer& t) { return (t.*command.transition)(); });
    if (!changed)
        return std::unexpected(fmt::format(fmt::runtime(command.failure_prefix), changed.error().message()));
    // A failed row write is returned with the queue already holding the new status.
    if (auto written = write_row(command, app, id); !written) return written;
    commands_logger()->info(fmt::runtime(command.success), id);
    return {};
}

}  // namespace

// The accepted lengths are 32 bare hex digits, 36 with four hyphens, 38 with braces, and 45 with
// the nine-character urn:uuid: prefix; "abc" counts 3 and gets the length message, while a
// 36-character text with a bad digit gets the format message.
std::string uuid_reader_message(std::string_view text) {
    const std::size_t length = code_points(text);
    if (length != 32 && length != 36 && length != 38 && length != 45)
        return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", length);
    return "invalid UUID text: expected hexadecimal digits grouped 8-4-4-4-12, optionally in braces or "
           "after urn:uuid:";
}

std::expected<std::optional<core::TransferRecord>, std::string> get_transfer(const AppState& state,
                                                                             const std::string& id) {
    commands_logger()->info("Getting transfer: {}", id);
    auto uuid = parse_id(id);
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    auto held = state.queue.get_transfer(*uuid);
    if (!held) {
        commands_logger()->warn("Transfer not found: {}", id);
        // An unknown but valid id is not an error: the answer is an empty optional.
        return std::optional<core::TransferRecord>{};
    }
    // Built from the queue's copy alone; agent.db is not read here.
    return std::optional<core::TransferRecord>(core::TransferRecord::from_transfer(std::move(*held)));
}

std::expected<void, std::string> pause_transfer(const AppState& state, const AppHandle& app,
                                                const std::string& id) {
    return change_status(kPause, state, app, id);
}

std::expected<void, std::string> resume_transfer(const AppState& state, const AppHandle& app,
                                                 const std::string& id) {
    return change_status(kResume, state, app, id);
}

std::expected<void, std::string> cancel_transfer(const AppState& state, const AppHandle& app,
                                                 const std::string& id) {
    return change_status(kCancel, state, app, id);
}

core::TransferStats get_transfer_stats(const AppState& state) {
    commands_logger()->info("Getting transfer statistics");
    // Counts come from the queue, not from the database.
    return state.queue.transfer_stats();
}

}  // namespace kestrin::ui
