#pragma once
// The transfers the page creates itself: stored as rows of `transfers` in agent.db and
// queued in the process's transfer queue, and listed back from the table.
#include <expected>
#include <string>
#include <vector>

#include "core/transfer.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui {

// Every row of `transfers`, newest created_at first; one unreadable row fails the whole list.
// Errors: "Failed to get database connection: {}", "Failed to prepare query: {}",
// "Failed to query transfers: {}", "Failed to collect transfers: {}".
[[nodiscard]] std::expected<std::vector<core::TransferRecord>, std::string> list_transfers(
    const AppState& state, const AppHandle& app);

// The same list as its answer's JSON text (as answer_text(to_json(list)) writes it), written
// row by row as the rows are read: the rows and their JSON tree are never held, only the text.
// The errors of list_transfers. A list that grows past kListHeadAfterBytes hands its first
// kListHeadRows rows to `head` (once) as it goes on reading.
[[nodiscard]] std::expected<std::string, std::string> list_transfers_text(const AppState& state,
                                                                          const AppHandle& app,
                                                                          const HeadCallback& head = nullptr);

// A new queued transfer, stored and then queued; its id (hyphenated lower case).
// Errors: "Failed to get database connection: {}", "Failed to save transfer: {}",
// "Failed to add transfer to queue: {}" (the row is removed again then).
[[nodiscard]] std::expected<std::string, std::string> create_transfer(const AppState& state,
                                                                      const AppHandle& app,
                                                                      const core::CreateTransferRequest& req);

}  // namespace kestrin::ui
