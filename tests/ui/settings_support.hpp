#pragma once
// Shared helpers of the settings, dashboard and event tests: an application handle over sandbox
// folders that records every event, direct access to agent.db's settings rows, and client
// options whose retry waits are recorded instead of slept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dashboard/config.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui::settings_test {

using namespace std::chrono_literals;

// The commands' log target.
inline constexpr const char* kCommands = "kestrin_agent::ui::commands";

struct Event {
    std::string name;
    std::string payload;
    friend bool operator==(const Event&, const Event&) = default;
};

class RecordingApp : public AppHandle {
  public:
    RecordingApp(std::optional<std::filesystem::path> data, std::optional<std::filesystem::path> roaming,
                 std::string url)
        : data_(std::move(data)), roaming_(std::move(roaming)), url_(std::move(url)) {}

    std::optional<std::filesystem::path> local_data_dir() const override { return data_; }
    std::optional<std::filesystem::path> roaming_config_dir() const override { return roaming_; }
    std::string default_dashboard_url() const override { return url_; }
    void emit(std::string_view event, std::string payload_json) override {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(event);  // may throw, or block the emitter
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
    }

    // Runs before each event is recorded; a throw is an emit failure.
    void on_emit(std::function<void(std::string_view)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    [[nodiscard]] std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] std::size_t event_count() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    [[nodiscard]] std::filesystem::path db_path() const { return data_.value_or(".") / "agent.db"; }
    [[nodiscard]] std::filesystem::path config_path() const {
        return roaming_.value_or(".") / "kestrin-agent" / "config.toml";
    }
    void set_url(std::string url) { url_ = std::move(url); }

  private:
    std::optional<std::filesystem::path> data_, roaming_;
    std::string url_;
    mutable std::mutex mutex_;
    std::function<void(std::string_view)> hook_;
    std::vector<Event> events_;
};

// Settings rows straight from (and into) agent.db, beside the code under test.
class SettingsRows {
  public:
    explicit SettingsRows(const std::filesystem::path& db) {
        auto c = db::open_connection(db);
        if (!c) throw std::runtime_error(c.error());
        conn_ = std::move(*c);
    }
    void put(const std::string& key, const std::string& value) {
        auto r = db::execute(conn_.get(), "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)", key,
                             value);
        if (!r) throw std::runtime_error(r.error());
    }
    void clear() {
        auto r = db::execute(conn_.get(), "DELETE FROM settings");
        if (!r) throw std::runtime_error(r.error());
    }
    [[nodiscard]] std::map<std::string, std::string> all() {
        std::map<std::string, std::string> out;
        auto s = db::Statement::prepare(conn_.get(), "SELECT key, value FROM settings");
        if (!s) throw std::runtime_error(s.error());
        while (s->step().value_or(false)) out[s->text(0).value()] = s->text(1).value();
        return out;
    }
    [[nodiscard]] std::optional<std::string> get(const std::string& key) {
        auto rows = all();
        auto it = rows.find(key);
        return it == rows.end() ? std::nullopt : std::optional(it->second);
    }
    // Makes every write of `key` fail with `message` (a real failure of the database).
    void refuse_writes_of(const std::string& key, const std::string& message) {
        const std::string name = "refuse_" + std::to_string(refusals_++);
        for (const char* when : {"INSERT", "UPDATE"}) {
            const std::string sql = "CREATE TRIGGER " + name + when + " BEFORE " + when +
                                    " ON settings WHEN NEW.key = '" + key + "' BEGIN SELECT RAISE(ABORT, '" +
                                    message + "'); END";
            auto r = db::execute(conn_.get(), sql);
            if (!r) throw std::runtime_error(r.error());
        }
    }

  private:
    db::Connection conn_;
    int refusals_ = 0;
};

// Retry waits recorded, not slept; a short request time-out.
inline dashboard::ClientOptions quick_options(
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits = nullptr) {
    dashboard::ClientOptions o;
    o.request_timeout = 5s;
    o.host_name = "desk.example.org";
    o.sleeper = [waits](std::chrono::milliseconds d, std::stop_token) {
        if (waits) waits->push_back(d);
        return true;
    };
    return o;
}

}  // namespace kestrin::ui::settings_test
