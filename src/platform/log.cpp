#include "platform/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/environment.hpp"
#include "platform/log_text.hpp"

namespace kestrin::log {
namespace {

// How a level is written: its upper-case name (ERROR, WARN, INFO, DEBUG, TRACE) and the syslog
// priority that begins its line in the journal (<3> error, <4> warning, <6> info, <7> debug and
// trace: the journal's stream convention).
struct LevelText {
    std::string_view name;
    std::string_view priority;
};

LevelText level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return {"TRACE", "<7>"};
        case spdlog::level::debug:
            return {"DEBUG", "<7>"};
        case spdlog::level::info:
            return {"INFO", "<6>"};
        case spdlog::level::warn:
            return {"WARN", "<4>"};
        case spdlog::level::err:
        case spdlog::level::critical:
            return {"ERROR", "<3>"};
        default:
            return {"OFF", "<7>"};
    }
}

// A pattern flag that writes one part of the level's text.
template <std::string_view LevelText::*Part>
class LevelTextFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view text = level_text(msg.level).*Part;
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelTextFlag>();
    }
};
using LevelFlag = LevelTextFlag<&LevelText::name>;
using PriorityFlag = LevelTextFlag<&LevelText::priority>;

// Forwards each line to its child sinks, which keep formatters of their own
// (the logger's formatter would otherwise override the stdout colours). Every line passes
// here, so this is where values from outside are made harmless (see safe_message).
class FanoutSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    void add_sink(const spdlog::sink_ptr& sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(sink);
    }
    void remove_sink(const spdlog::sink_ptr& sink) {
        std::lock_guard lock(mutex_);
        std::erase(sinks_, sink);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        std::optional<std::string> safe = safe_message(payload);
        spdlog::details::log_msg out = msg;
        if (safe) out.payload = spdlog::string_view_t(safe->data(), safe->size());
        for (auto& s : sinks_) {
            if (s->should_log(out.level)) s->log(out);
        }
    }
    void flush_() override {
        for (auto& s : sinks_) s->flush();
    }
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

  private:
    std::vector<spdlog::sink_ptr> sinks_;
};

struct State {
    std::once_flag once;
    std::shared_ptr<FanoutSink> dist;
    spdlog::sink_ptr out;
    std::mutex mutex;
};

State& state() {
    static State s;
    return s;
}

// How standard output shows a line: with colours (a terminal), plain, or plain after its
// priority (the journal).
enum class LineStyle { colour, plain, journal };

std::unique_ptr<spdlog::formatter> make_formatter(LineStyle style) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*');
    f->add_flag<PriorityFlag>('J');
    switch (style) {
        case LineStyle::colour:
            f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
            break;
        case LineStyle::plain:
            f->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
            break;
        case LineStyle::journal:
            f->set_pattern("%J%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
            break;
    }
    return f;
}

void do_init() {
    auto& s = state();
    const bool journal = is_journal_stream(STDOUT_FILENO);
    const bool no_colour =
        journal || platform::env_var("NO_COLOR").has_value() || ::isatty(STDOUT_FILENO) == 0;
    auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        no_colour ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    out->set_formatter(make_formatter(journal     ? LineStyle::journal
                                      : no_colour ? LineStyle::plain
                                                  : LineStyle::colour));
    s.out = out;
    s.dist = std::make_shared<FanoutSink>();
    s.dist->add_sink(out);
    spdlog::set_formatter(make_formatter(LineStyle::plain));
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
}

}  // namespace

bool is_journal_stream(int fd) {
    // JOURNAL_STREAM is "<device>:<inode>" in decimal, as systemd sets it for a service whose
    // standard output or standard error is the journal.
    const std::optional<std::string> named = platform::env_var("JOURNAL_STREAM");
    if (!named) return false;
    const std::size_t colon = named->find(':');
    if (colon == std::string::npos) return false;
    const auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
        return value;
    };
    const auto device = number(std::string_view(*named).substr(0, colon));
    const auto inode = number(std::string_view(*named).substr(colon + 1));
    struct stat st {};
    if (!device || !inode || ::fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == *device &&
           static_cast<std::uint64_t>(st.st_ino) == *inode;
}

void init() {
    std::call_once(state().once, do_init);
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
    init();
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::string name(target);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.dist);
    // Applies the level SPDLOG_LEVEL names for this target (INFO by default) and registers it.
    spdlog::initialize_logger(logger);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
    init();
    sink->set_formatter(make_formatter(LineStyle::plain));
    state().dist->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) {
    init();
    state().dist->remove_sink(sink);
}

void set_stdout_enabled(bool enabled) {
    init();
    auto& s = state();
    s.dist->remove_sink(s.out);
    if (enabled) s.dist->add_sink(s.out);
}

}  // namespace kestrin::log
