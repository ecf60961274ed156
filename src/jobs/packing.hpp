#pragma once
// Packing of a job attempt's source into a ZIP archive beside it, unpacking at a
// local destination, and removal of the local archive afterwards. None of these
// steps fails an attempt: problems are logged and the attempt goes on.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/compression_config.hpp"
#include "core/own_files.hpp"
#include "jobs/job.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::jobs {

// What one attempt decided about packing; read by the steps after the copy.
struct PackingState {
    bool wanted = false;                           // compression is not "none"
    std::optional<std::filesystem::path> archive;  // written in this attempt
    std::string path_to_send;                      // the archive, else the job's source
    // The archive's path is the agent's own while the attempt runs (no trigger fires for it).
    std::shared_ptr<core::OwnFiles::Claim> own;
};

// The deflate setting of a job's compression level: 1-3 Fastest, 7-9 Best, else Default.
[[nodiscard]] core::CompressionLevel job_compression_level(std::optional<std::uint8_t> level);

// Whole percent by which `compressed` is smaller than `input`, cut toward zero;
// 0 for an empty input and for an archive larger than its input.
[[nodiscard]] std::uint64_t reduction_percent(std::uint64_t input, std::uint64_t compressed);

// Packs the job's source when packing is wanted, the source is a regular file or a
// folder and its type is expected to shrink. With `links` refuse, a source reached
// through a symbolic link is not read.
[[nodiscard]] PackingState pack_job_source(const Job& job,
                                           platform::SourceLinks links = platform::SourceLinks::follow);

// Unpacks what arrived at the destination, when this attempt sent an archive. Only a
// local destination is unpacked; a remote one keeps the archive as it arrived.
void unpack_job_transfer(const Job& job, const PackingState& state);

// Removes the local archive of this attempt, if one was written and still exists.
void remove_job_archive(const PackingState& state, bool copy_failed);

}  // namespace kestrin::jobs
