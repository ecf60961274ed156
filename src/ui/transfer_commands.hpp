#pragma once
// The commands that look at the in-memory transfer queue and steer one transfer in it:
// the queue changes first, then the transfer's row in agent.db.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/queue.hpp"
#include "core/transfer.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

// The transfer as the queue holds it, or none when the queue does not hold it.
// Error: "Invalid transfer ID: {}".
[[nodiscard]] std::expected<std::optional<core::TransferRecord>, std::string> get_transfer(
    const AppState& state, const std::string& id);

// running -> paused, paused -> running, queued|running|paused -> failed ("Transfer cancelled").
// The id may be any of the four UUID forms; the row is matched by the text as given.
[[nodiscard]] std::expected<void, std::string> pause_transfer(const AppState& state, const AppHandle& app,
                                                              const std::string& id);
[[nodiscard]] std::expected<void, std::string> resume_transfer(const AppState& state, const AppHandle& app,
                                                               const std::string& id);
[[nodiscard]] std::expected<void, std::string> cancel_transfer(const AppState& state, const AppHandle& app,
                                                               const std::string& id);

// The queue's transfers counted by status.
[[nodiscard]] core::TransferStats get_transfer_stats(const AppState& state);

// Why a text is no UUID, for "Invalid transfer ID: {}".
[[nodiscard]] std::string uuid_reader_message(std::string_view text);

}  // namespace kestrin::ui
