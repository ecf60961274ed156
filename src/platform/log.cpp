#include "platform/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/details/registry.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/environment.hpp"
#include "platform/log_text.hpp"

namespace kestrin::log {
namespace {

// Upper-case level names as the agent writes them: ERROR, WARN, INFO, DEBUG.
class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
                name = "TRACE";
                break;
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARN";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "ERROR";
                break;
            default:
                name = "OFF";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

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

std::unique_ptr<spdlog::formatter> make_formatter(bool colour) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*');
    f->set_pattern(colour ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
    return f;
}

void do_init() {
    auto& s = state();
    const bool no_colour = platform::env_var("NO_COLOR").has_value() || ::isatty(STDOUT_FILENO) == 0;
    auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(
        no_colour ? spdlog::color_mode::never : spdlog::color_mode::automatic);
    out->set_formatter(make_formatter(!no_colour));
    s.out = out;
    s.dist = std::make_shared<FanoutSink>();
    s.dist->add_sink(out);
    spdlog::set_formatter(make_formatter(false));
    spdlog::set_level(spdlog::level::info);
    spdlog::cfg::load_env_levels();
}

}  // namespace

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
    sink->set_formatter(make_formatter(false));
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
