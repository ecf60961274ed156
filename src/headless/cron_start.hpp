#pragma once
// The cron scheduler as the headless run starts it by default.
#include "headless/run.hpp"

namespace kestrin::headless {

[[nodiscard]] CronStarter default_cron_starter();

}  // namespace kestrin::headless
