#pragma once
// The two callbacks that the headless agent installs in the folder watcher once
// it is registered with the dashboard. The watcher calls them on its
// event-processing thread after a firing of a trigger that the dashboard knows
// (one with a `server_trigger_id`) has been recorded.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "jobs/job.hpp"

namespace kestrin::triggers {

// Why a firing's job was not stored: the text, and whether storing the same job again later may
// succeed (agent.db was held by another writer past its busy time-out, or could not be opened
// now). A text alone is a failure for good.
struct JobStoreFailure {
    // Implicit: a callback that knows only a text reports a failure for good.
    JobStoreFailure(std::string text, bool later = false) : text(std::move(text)), later(later) {}  // NOLINT
    std::string text;
    bool later = false;
};

// Stores a one-shot job that carries the firing's transfer out. Returns success
// or why it was not stored.
using JobCallback = std::function<std::expected<void, JobStoreFailure>(const jobs::Job& job)>;

// Reports a firing to the dashboard. Arguments in order: the trigger's
// identifier on the dashboard, the trigger's name, the matched file's path, the
// file's size in bytes, the rendered destination and the status ("fired", or
// "failed" when the job could not be created). Returns success or an error text.
using FiringCallback = std::function<std::expected<void, std::string>(
    std::string_view server_trigger_id, std::string_view trigger_name, std::string_view file_path,
    std::uint64_t file_size, std::string_view destination, std::string_view status)>;

}  // namespace kestrin::triggers
