#pragma once
// What a packing makes (the archive, and the private folder it is written in where it cannot
// go beside its source) is recorded in the data folder before it is made, so that the next
// start removes what a killed run left, and only that: nothing is taken for the agent's own
// because its name looks like one, and no folder is listed to find it.
//
// One record per archive, a 0600 file in the 0700 folder `<data>/packing-records`: the
// archive's path, its folder's path where one is made, and the archive's identity (device
// and inode) once it is written. A record goes once what it records is gone. An unpacking
// records the temporary file it writes in the same way (see TemporaryRecord).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/compression/zip.hpp"
#include "platform/file_status.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::jobs {

// The folder of the data folder that holds the records.
inline constexpr std::string_view kArchiveRecordsFolder = "packing-records";

class ArchiveRecord {
  public:
    // Records `archive` (in `folder`, made for it, when given) before either is made. Empty
    // when the record cannot be written: then nothing may be made.
    [[nodiscard]] static std::unique_ptr<ArchiveRecord> begin(
        const std::filesystem::path& data_folder, const std::filesystem::path& archive,
        const std::optional<std::filesystem::path>& folder);
    ArchiveRecord(const ArchiveRecord&) = delete;
    ArchiveRecord& operator=(const ArchiveRecord&) = delete;
    // Removes the record: called once what it records is gone.
    ~ArchiveRecord();
    // Leaves the record in place at its end: what it records could not be removed.
    void keep() { kept_ = true; }
    // Adds the archive's identity, now that it is written.
    void written(const platform::FileStatus& archive);

    // What a record holds.
    struct Fields;

  private:
    ArchiveRecord(std::filesystem::path record, std::unique_ptr<Fields> fields);
    std::filesystem::path record_;
    std::unique_ptr<Fields> fields_;
    bool kept_ = false;
};

// The record of an unpacking's temporary files, one at a time: written before the first is
// made and rewritten in place before each next one (one write, no new file), so that the
// sweep removes the one a kill left behind. Removed at its end, unless the last one noted
// is still there.
class TemporaryRecord final : public core::compression::TemporaryNotes {
  public:
    explicit TemporaryRecord(std::filesystem::path data_folder);
    TemporaryRecord(const TemporaryRecord&) = delete;
    TemporaryRecord& operator=(const TemporaryRecord&) = delete;
    ~TemporaryRecord() override;
    [[nodiscard]] std::expected<void, std::string> making(const std::filesystem::path& path) override;

  private:
    std::filesystem::path data_folder_;
    std::filesystem::path base_;  // what a relative path noted is relative to
    std::filesystem::path record_;
    platform::UniqueFd fd_;
    std::filesystem::path noted_;
    std::size_t length_ = 0;  // of the longest text written: a shorter one is padded to it
};

// Removes what killed runs recorded in `data_folder` and left: a recorded archive that still
// is the file recorded (its identity, or, recorded before it was written, a regular file made
// after the record) and that nobody holds, then its recorded folder once that is empty. A
// record whose archive is gone, or is no longer the file it recorded, goes; one whose
// archive is held (a live run's) stays. Each removal is logged. Called at start-up, once the
// data folder is the agent's.
void remove_recorded_leftovers(const std::filesystem::path& data_folder);

}  // namespace kestrin::jobs
