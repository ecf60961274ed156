#pragma once
// Every command the dispatch can start, as plain functions with typed parameters.
#include "ui/dashboard_commands.hpp"
#include "ui/job_commands.hpp"
#include "ui/settings_commands.hpp"
#include "ui/transfer_commands.hpp"
#include "ui/transfer_list_commands.hpp"
