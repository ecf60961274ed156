#include "jobs/archive_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/held_file.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/os_error.hpp"
#include "platform/private_file.hpp"
#include "platform/private_paths.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordSuffix = ".record";

auto records_log() {
    return log::get(log::target::kExecutor);
}

// Paths are kept as hex of their bytes: any byte a name may hold survives a line-based record.
std::string to_hex(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (const char c : hex.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        out += static_cast<char>(value);
    }
    return out;
}

}  // namespace

struct ArchiveRecord::Fields {
    fs::path archive;
    std::optional<fs::path> folder;
    // The archive as it was written: device, inode and status time (an inode number freed
    // and given to a later file does not make that file the archive).
    struct Identity {
        std::uint64_t device = 0, inode = 0;
        std::int64_t changed_ns = 0;
    };
    std::optional<Identity> identity;
    std::int64_t since_ns = 0;  // when the record was first written (its own status time)

    [[nodiscard]] std::string text() const {
        std::string out = fmt::format("since {}\narchive {}\n", since_ns, to_hex(archive.native()));
        if (folder) out += fmt::format("folder {}\n", to_hex(folder->native()));
        if (identity)
            out +=
                fmt::format("identity {} {} {}\n", identity->device, identity->inode, identity->changed_ns);
        return out;
    }

    [[nodiscard]] static std::optional<Fields> parse(const std::string& text) {
        Fields fields;
        std::istringstream lines(text);
        std::string key;
        bool has_archive = false;
        while (lines >> key) {
            if (key == "since") {
                lines >> fields.since_ns;
            } else if (key == "identity") {
                Identity identity;
                lines >> identity.device >> identity.inode >> identity.changed_ns;
                fields.identity = identity;
            } else {
                std::string hex;
                lines >> hex;
                const auto path = from_hex(hex);
                if (!path || path->empty()) return std::nullopt;
                // An unpacking's temporary file is removed as an archive is.
                if (key == "archive" || key == "temporary") {
                    fields.archive = *path;
                    has_archive = true;
                } else if (key == "folder") {
                    fields.folder = fs::path(*path);
                } else {
                    return std::nullopt;
                }
            }
            if (!lines) return std::nullopt;
        }
        if (!has_archive) return std::nullopt;
        return fields;
    }
};

ArchiveRecord::ArchiveRecord(fs::path record, std::unique_ptr<Fields> fields)
    : record_(std::move(record)), fields_(std::move(fields)) {}

std::unique_ptr<ArchiveRecord> ArchiveRecord::begin(const fs::path& data_folder, const fs::path& archive,
                                                    const std::optional<fs::path>& folder) {
    const fs::path records = data_folder / kArchiveRecordsFolder;
    if (auto made = platform::create_private_folders(records); !made) {
        records_log()->warn("Cannot record the archive '{}': {}", archive.string(), made.error().message());
        return nullptr;
    }
    auto fields = std::make_unique<Fields>();
    std::error_code ec;
    fields->archive = fs::absolute(archive, ec);
    if (ec) fields->archive = archive;
    if (folder) fields->folder = fs::absolute(*folder, ec);
    const fs::path record = records / (platform::Uuid::new_v4().to_string() + std::string(kRecordSuffix));
    // Written in place and not flushed: the file system keeps the order of the record and of
    // the archive made after it, and a record cut short by a kill names nothing (the sweep
    // drops it) while its archive was not made yet.
    auto written = platform::create_new_file(record, 0600);
    if (written) written = platform::overwrite_file(record, fields->text());
    if (!written) {
        std::error_code ignored;
        fs::remove(record, ignored);
        records_log()->warn("Cannot record the archive '{}': {}", archive.string(),
                            written.error().message());
        return nullptr;
    }
    // What the record names is made after this moment, on the same clock.
    const auto status = platform::link_status(record);
    fields->since_ns = status ? status->status_changed_ns : 0;
    return std::unique_ptr<ArchiveRecord>(new ArchiveRecord(record, std::move(fields)));
}

void ArchiveRecord::written(const platform::FileStatus& archive) {
    const Fields::Identity id{archive.device, archive.inode, archive.status_changed_ns};
    fields_->identity = id;
    // Added at its end, with the time of the record's first writing, which this changes: a
    // record without it still covers the archive by the time rule.
    if (auto added =
            platform::append_to_file(record_, fmt::format("identity {} {} {}\nsince {}\n", id.device,
                                                          id.inode, id.changed_ns, fields_->since_ns));
        !added)
        records_log()->warn("Cannot record the identity of '{}': {}", fields_->archive.string(),
                            added.error().message());
}

ArchiveRecord::~ArchiveRecord() {
    if (kept_) return;
    std::error_code ec;
    fs::remove(record_, ec);
}

TemporaryRecord::TemporaryRecord(fs::path data_folder) : data_folder_(std::move(data_folder)) {}

std::expected<void, std::string> TemporaryRecord::making(const fs::path& path) {
    const auto cannot = [&](const std::error_code& ec) {
        return std::unexpected(fmt::format("the temporary file '{}' could not be recorded in '{}': {}",
                                           path.string(), data_folder_.string(),
                                           platform::os_error_text(ec)));
    };
    if (!fd_.valid()) {
        const fs::path records = data_folder_ / kArchiveRecordsFolder;
        if (auto made = platform::create_private_folders(records); !made) return cannot(made.error());
        std::error_code ec;
        base_ = fs::current_path(ec);
        record_ = records / (platform::Uuid::new_v4().to_string() + std::string(kRecordSuffix));
        auto created = platform::create_held_file(record_, 0600);
        if (!created) return cannot(created.error());
        fd_ = std::move(*created);
    }
    noted_ = path.is_absolute() ? path : base_ / path;
    // No time in it: the record's own status-change time, moved by this write, is older than
    // the file made next. Spaces pad out what a longer path before it wrote.
    std::string text = "temporary " + to_hex(noted_.native()) + "\n";
    const std::size_t length = text.size();
    if (length < length_) text.append(length_ - length, ' ');
    length_ = std::max(length_, length);
    if (auto written = platform::write_all_at(fd_, std::as_bytes(std::span(text)), 0); !written)
        return cannot(written.error());
    return {};
}

TemporaryRecord::~TemporaryRecord() {
    if (!fd_.valid()) return;
    // Kept while what it names is still there: the next start removes it then.
    if (platform::link_status(noted_)) return;
    std::error_code ec;
    fs::remove(record_, ec);
}

namespace {

// Whether `status`, found at a recorded path, is what the record made.
bool is_recorded_file(const platform::FileStatus& status, const ArchiveRecord::Fields& fields) {
    if (fields.identity)
        return status.device == fields.identity->device && status.inode == fields.identity->inode &&
               status.status_changed_ns == fields.identity->changed_ns;
    return status.status_changed_ns >= fields.since_ns;
}

enum class Outcome { gone, kept_held };

// Removes the recorded archive (and its emptied folder) when it is still the agent's.
Outcome remove_recorded(const ArchiveRecord::Fields& fields) {
    if (const auto status = platform::link_status(fields.archive)) {
        const bool ours = status->is_regular() && is_recorded_file(*status, fields);
        if (ours && !platform::nobody_holds(fields.archive)) return Outcome::kept_held;
        std::error_code ec;
        if (ours && fs::remove(fields.archive, ec) && !ec)
            records_log()->info("Removed leftover of an interrupted run: {}", fields.archive.string());
    }
    if (fields.folder) {
        const auto status = platform::link_status(*fields.folder);
        std::error_code ec;
        // Only once empty: anything else in it is not what the record made.
        if (status && status->is_directory() && status->status_changed_ns >= fields.since_ns &&
            fs::is_empty(*fields.folder, ec) && !ec && fs::remove(*fields.folder, ec) && !ec)
            records_log()->info("Removed leftover of an interrupted run: {}", fields.folder->string());
    }
    return Outcome::gone;
}

}  // namespace

void remove_recorded_leftovers(const fs::path& data_folder) {
    const fs::path records = data_folder / kArchiveRecordsFolder;
    std::error_code ec;
    for (fs::directory_iterator it(records, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path record = it->path();
        if (!record.filename().native().ends_with(kRecordSuffix)) continue;
        const auto status = platform::link_status(record);
        if (!status || !status->is_regular()) continue;
        const auto text = platform::read_whole_file(record);
        if (!text) continue;
        auto fields = ArchiveRecord::Fields::parse(*text);
        std::error_code removed;
        if (!fields) {
            // Torn or foreign: it names nothing that can be trusted.
            fs::remove(record, removed);
            continue;
        }
        if (fields->since_ns == 0) fields->since_ns = status->status_changed_ns;
        if (remove_recorded(*fields) == Outcome::kept_held) continue;
        fs::remove(record, removed);
    }
}

}  // namespace kestrin::jobs
