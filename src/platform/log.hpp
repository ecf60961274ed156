#pragma once
// Logging: one spdlog logger per target, all writing through one shared sink
// so tests can attach a capture sink. Line: UTC time, level, target, message.
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <string_view>

namespace kestrin::log {

// True when `fd` is the journal's stream: JOURNAL_STREAM names its device and inode.
[[nodiscard]] bool is_journal_stream(int fd);

// Sets up the stdout sink (colours off when NO_COLOR is set or stdout is not a
// terminal; each line begins with its syslog priority when stdout is the journal) and the
// per-target levels of SPDLOG_LEVEL. Safe to call more than once;
// `get` calls it on first use.
void init();

// The logger of a target such as "kestrin_agent::db"; created on first use.
[[nodiscard]] std::shared_ptr<spdlog::logger> get(std::string_view target);

// Extra sinks receive every line of every target (tests use this).
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// Turns the stdout sink off or on (tests keep their output quiet with it).
void set_stdout_enabled(bool enabled);

}  // namespace kestrin::log
