#pragma once
// Packing of a job attempt's source into a ZIP archive beside it, unpacking at a
// local destination, and removal of the local archive afterwards. None of these
// steps fails an attempt: problems are logged and the attempt goes on.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/compression/zip.hpp"
#include "core/compression_config.hpp"
#include "core/own_files.hpp"
#include "jobs/archive_records.hpp"
#include "jobs/job.hpp"
#include "platform/regular_file.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::jobs {

// The archive an attempt wrote beside its source, removed when the attempt lets go of
// it however the attempt ends (a stop, a fault, a refused completion): a packed run
// leaves nothing beside its source. An archive written in a private folder of the
// agent's takes that folder with it.
// The archive stays held (locked) until it is let go of, just before its removal: a
// file of its name found without a holder is a killed run's.
class ArchiveFile {
  public:
    // `record`: what recorded the archive (and its folder) before they were made, removed
    // once they are gone.
    explicit ArchiveFile(std::filesystem::path path, std::optional<std::filesystem::path> folder = {},
                         std::unique_ptr<ArchiveRecord> record = {})
        : path_(std::move(path)), folder_(std::move(folder)), record_(std::move(record)) {}
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile();
    // Keeps the archive's descriptor (see CompressionResult::held) until let go of.
    void hold(std::shared_ptr<platform::UniqueFd> held) { held_ = std::move(held); }
    // Closes the held descriptor: its last event comes while the file is still there.
    void let_go() { held_.reset(); }

  private:
    std::filesystem::path path_;
    std::shared_ptr<platform::UniqueFd> held_;
    std::optional<std::filesystem::path> folder_;
    std::unique_ptr<ArchiveRecord> record_;
};

// The prefix of the private folders in the data folder where runs write the archives
// they cannot write beside their source ("packing-1a2b3c4d").
inline constexpr std::string_view kPackingFolderPrefix = "packing-";

// What one attempt decided about packing; read by the steps after the copy.
struct PackingState {
    bool wanted = false;                           // compression is not "none"
    std::optional<std::filesystem::path> archive;  // written in this attempt
    std::string path_to_send;                      // the archive, else the job's source
    bool stopped = false;                          // a stop request ended the packing
    // A packing that fails the attempt with its own error: a folder that could not be
    // packed (it cannot be sent unpacked), or a file that changed while it was read
    // (`retryable`: another attempt may well find it still).
    std::optional<std::string> failure;
    bool retryable = false;
    // The archive's path is the agent's own while the attempt runs (no trigger fires for it).
    std::shared_ptr<core::OwnFiles::Claim> own;
    std::shared_ptr<ArchiveFile> file;
};

// Where an attempt writes the archive of `source`: a hidden name of the agent's own
// in the source's folder, new for every attempt (".report.csv.kestrin-1a2b3c4d.zip"),
// so that no file of the user's is ever in the way or overwritten, and a leftover of a
// killed run is only a stray file that no later run trips over.
[[nodiscard]] std::filesystem::path job_archive_path(const std::filesystem::path& source);

// Removes what killed runs recorded in the data folder and left (see
// remove_recorded_leftovers): their archives beside a source and their private packing
// folders, and nothing else. Called at start-up, once the data folder is the agent's.
void remove_packing_leftovers(const std::filesystem::path& data_folder);

// The refusal of a local job whose copy or unpacking would write over its own source:
// the destination is the source file (another spelling, a hard link), lies inside a
// folder source, or is unpacked over the source. Empty when the job may run.
[[nodiscard]] std::optional<std::string> refuse_writing_over_source(const Job& job);

// The deflate setting of a job's compression level: 1-3 Fastest, 7-9 Best, else Default.
[[nodiscard]] core::CompressionLevel job_compression_level(std::optional<std::uint8_t> level);

// Whole percent by which `compressed` is smaller than `input`, cut toward zero;
// 0 for an empty input and for an archive larger than its input.
[[nodiscard]] std::uint64_t reduction_percent(std::uint64_t input, std::uint64_t compressed);

// Packs the job's source when packing is wanted, the source is a regular file or a
// folder and its type is expected to shrink. With `links` refuse, a source reached
// through a symbolic link is not read. A stop request through `control` ends the
// packing (nothing is left beside the source) and sets `stopped`.
// The archive is claimed in `own_files` while the attempt runs (none: not claimed).
// Where it cannot be written beside the source (a read-only folder, a name too long),
// it is written in a private folder of its own in the data folder `own_files` knows.
[[nodiscard]] PackingState pack_job_source(const Job& job,
                                           platform::SourceLinks links = platform::SourceLinks::follow,
                                           const core::compression::ZipControl& control = {},
                                           core::OwnFiles* own_files = nullptr);

// How an unpacking ended: done (or failed, logged, the archive kept as it arrived), cut
// short by a stop request, or refused because an entry would land on a file the guard
// of `control` protects (`refusal` says which).
struct UnpackOutcome {
    bool stopped = false;
    std::optional<std::string> refusal;
};

// Unpacks what arrived at the destination, when this attempt sent an archive. Only a
// local destination is unpacked; a remote one keeps the archive as it arrived. Each file is
// written under a temporary name, recorded first in the data folder `own_files` knows (none:
// not recorded), and renamed into place once whole.
UnpackOutcome unpack_job_transfer(const Job& job, const PackingState& state,
                                  const core::compression::ZipControl& control = {},
                                  core::OwnFiles* own_files = nullptr);

// Removes the local archive of this attempt, if one was written and still exists.
void remove_job_archive(const PackingState& state, bool copy_failed);

}  // namespace kestrin::jobs
