#pragma once
// The log target of the desktop commands.
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

#include "platform/log.hpp"
#include "platform/log_targets.hpp"

namespace kestrin::ui {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> commands_logger() {
    return log::get(log::target::kUiCommands);
}

}  // namespace kestrin::ui
