#include "ui/transfer_list_commands.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/transfer_store.hpp"
#include "ui/app_db.hpp"
#include "ui/command_log.hpp"
#include "ui/records.hpp"

namespace kestrin::ui {
namespace {

// Watches a list's text grow row by row and hands its first rows on once the list is long: the
// first kListHeadRows rows, or as many of them as fit in kListHeadMaxBytes. A list whose first
// row alone is past that bound hands nothing on.
class ListHead {
  public:
    explicit ListHead(const HeadCallback& head) : head_(head) {}
    // After each row: `text` is the array's text so far, without its closing bracket.
    void row_written(const std::string& text) {
        if (sent_ || !head_) return;
        if (rows_ < kListHeadRows) {
            ++rows_;
            // The closing bracket counts too.
            if (fits_ && text.size() + 1 <= kListHeadMaxBytes)
                end_ = text.size();
            else
                fits_ = false;
        }
        if (rows_ < kListHeadRows || text.size() < kListHeadAfterBytes) return;
        sent_ = true;
        if (end_ == 0) return;
        std::string first = text.substr(0, end_);
        first += ']';
        head_(std::move(first));
    }

  private:
    const HeadCallback& head_;
    std::size_t rows_ = 0;
    std::size_t end_ = 0;  // where the rows that fit end
    bool fits_ = true;
    bool sent_ = false;
};

}  // namespace

using core::TransferRecord;

std::expected<std::vector<TransferRecord>, std::string> list_transfers(const AppState& /*state*/,
                                                                       const AppHandle& app) {
    commands_logger()->info("Listing all transfers");
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    auto records = db::list_transfers(conn->get());
    if (!records) return std::unexpected(std::move(records.error()));
    commands_logger()->info("Retrieved {} transfers from database", records->size());
    return records;
}

std::expected<std::string, std::string> list_transfers_text(const AppState& /*state*/, const AppHandle& app,
                                                            const HeadCallback& head) {
    commands_logger()->info("Listing all transfers");
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    std::string text = "[";
    std::size_t count = 0;
    ListHead first_rows(head);
    auto listed = db::for_each_transfer(conn->get(), [&](const TransferRecord& record) {
        if (count++ > 0) text += ',';
        append_json(text, record);
        first_rows.row_written(text);
    });
    if (!listed) return std::unexpected(std::move(listed.error()));
    text += ']';
    commands_logger()->info("Retrieved {} transfers from database", count);
    return text;
}

std::expected<std::string, std::string> create_transfer(const AppState& state, const AppHandle& app,
                                                        const core::CreateTransferRequest& req) {
    commands_logger()->info("Creating transfer: {} -> {}", req.source, req.destination);
    core::Transfer transfer = core::Transfer::from_request(req);
    const TransferRecord record = TransferRecord::from_transfer(transfer);
    auto conn = open_app_db(app);
    if (!conn) return std::unexpected(db::connection_failure_text(conn.error()));
    if (auto stored = db::insert_transfer(conn->get(), record); !stored) {
        commands_logger()->error("Failed to insert transfer into database: {}", stored.error());
        return std::unexpected(fmt::format("Failed to save transfer: {}", stored.error()));
    }
    auto added = state.queue.add_transfer(std::move(transfer));
    if (!added) {
        (void)db::delete_transfer(conn->get(), record.id);
        const std::string why = added.error().message();
        commands_logger()->error("Failed to add transfer to queue: {}", why);
        return std::unexpected(fmt::format("Failed to add transfer to queue: {}", why));
    }
    commands_logger()->info("Transfer created successfully: {}", record.id);
    return record.id;
}

}  // namespace kestrin::ui
