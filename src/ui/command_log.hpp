#pragma once
// The log target of the desktop commands.
#include <spdlog/logger.h>

#include <memory>

#include "platform/log.hpp"

namespace kestrin::ui {

[[nodiscard]] inline std::shared_ptr<spdlog::logger> commands_logger() {
    return log::get("kestrin_agent::ui::commands");
}

}  // namespace kestrin::ui
