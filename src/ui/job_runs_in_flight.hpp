#pragma once
// The desktop program's job runs in flight, as the commands name them; the agent session holds
// the list.
#include "headless/job_runs_in_flight.hpp"

namespace kestrin::ui {

using headless::JobRunsInFlight;
using headless::kEndedDuringRunText;

}  // namespace kestrin::ui
