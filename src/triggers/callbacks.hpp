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

#include "jobs/job.hpp"

namespace kestrin::triggers {

// Stores a one-shot job that carries the firing's transfer out. Returns success
// or an error text.
using JobCallback = std::function<std::expected<void, std::string>(const jobs::Job& job)>;

// Reports a firing to the dashboard. Arguments in order: the trigger's
// identifier on the dashboard, the trigger's name, the matched file's path, the
// file's size in bytes, the rendered destination and the status ("fired", or
// "failed" when the job could not be created). Returns success or an error text.
using FiringCallback = std::function<std::expected<void, std::string>(
    std::string_view server_trigger_id, std::string_view trigger_name, std::string_view file_path,
    std::uint64_t file_size, std::string_view destination, std::string_view status)>;

}  // namespace kestrin::triggers
