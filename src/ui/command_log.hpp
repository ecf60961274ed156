#pragma once
// The log target of the desktop commands.
#include <spdlog/logger.h>

#include <memory>
#include <string_view>

#include "platform/log.hpp"

namespace kestrin::ui {

inline constexpr std::string_view kCommandsTarget = "kestrin_agent::ui::commands";

[[nodiscard]] inline std::shared_ptr<spdlog::logger> commands_logger() {
    return log::get(kCommandsTarget);
}

}  // namespace kestrin::ui
