/*
 * Works out which local paths a job's run will write and takes a hold on each in the agent's
 * register of its own writes, returning the holds to the caller.
 */
#include "jobs/run_writes.hpp"

#include <filesystem>

#include "core/compression/zip.hpp"
#include "platform/file_status.hpp"

namespace kestrin::jobs {
namespace {

// True for a local copy, and for a remote job whose source has no local file status, which is
// taken to be a download.
bool writes_locally(const Job& job) {
    if (job.protocol == "local" || job.protocol == "file") return true;
    // A remote protocol downloads when the source is no local file.
    return !platform::file_status(std::filesystem::path(job.source));
}

}  // namespace

std::vector<core::OwnWrites::Hold> hold_run_writes(const Job& job, bool unpacks, core::OwnFiles& own_files) {
    std::vector<core::OwnWrites::Hold> holds;
    if (job.destination.empty() || !writes_locally(job)) return holds;
    const std::filesystem::path destination(job.destination);
    holds.push_back(own_files.writes().hold(destination));
    if (unpacks) holds.push_back(own_files.writes().hold(core::compression::output_folder_for(destination)));
    return holds;
}

}  // namespace kestrin::jobs
