#pragma once
// What a run writes on this machine, held in the agent's register of its own files while the
// run's attempt writes it, so that a folder watcher never fires on what the agent delivered.
#include <vector>

#include "core/own_files.hpp"
#include "jobs/job.hpp"

namespace kestrin::jobs {

// Holds the destination of a local copy or of a download (a remote protocol whose source is
// no local file), and, when `unpacks`, the folder its archive is unpacked into. Nothing for
// an upload: its destination is on the server.
[[nodiscard]] std::vector<core::OwnWrites::Hold> hold_run_writes(const Job& job, bool unpacks,
                                                                 core::OwnFiles& own_files);

}  // namespace kestrin::jobs
