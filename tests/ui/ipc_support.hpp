#pragma once
// Calling the dispatch exactly as the shell does: a command name and the argument object as
// JSON text in, the answer as JSON text or error text out, against agent.db in a sandbox.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/queue.hpp"
#include "db/connection.hpp"
#include "fixtures/sandbox.hpp"
#include "ui/ipc.hpp"

namespace kestrin::ui::ipc_test {

using namespace std::chrono_literals;

// The commands' log target.
inline constexpr const char* kCommands = "kestrin_agent::ui::commands";

class TestApp : public AppHandle {
  public:
    TestApp(std::optional<std::filesystem::path> data, std::optional<std::filesystem::path> roaming)
        : data_(std::move(data)), roaming_(std::move(roaming)) {}
    std::optional<std::filesystem::path> local_data_dir() const override { return data_; }
    std::optional<std::filesystem::path> roaming_config_dir() const override { return roaming_; }
    std::string default_dashboard_url() const override { return "http://127.0.0.1:9"; }
    void emit(std::string_view event, std::string payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
    }

  private:
    std::optional<std::filesystem::path> data_, roaming_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

struct Answer {
    bool ok = false;
    std::string text;
    friend bool operator==(const Answer&, const Answer&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Answer& a) {
        return os << (a.ok ? "ok " : "error ") << a.text;
    }
};

inline Answer ok(std::string text) {
    return {true, std::move(text)};
}
inline Answer error(std::string text) {
    return {false, std::move(text)};
}

// One started call; its answer arrives on another thread.
class PendingCall {
  public:
    void settle(bool ok, std::string text) {
        {
            std::lock_guard lock(mutex_);
            answer_ = Answer{ok, std::move(text)};
            ++replies_;
        }
        cv_.notify_all();
    }
    // The answer once it came, within `timeout` (by default a bound only a fault reaches).
    [[nodiscard]] std::optional<Answer> wait(std::chrono::milliseconds timeout = testing::kFailAfter) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
        return answer_;
    }
    [[nodiscard]] bool answered() {
        std::lock_guard lock(mutex_);
        return answer_.has_value();
    }
    [[nodiscard]] int replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<Answer> answer_;
    int replies_ = 0;
};

// A desktop process in a sandbox: its queue, its application handle, and calls into it.
class IpcTest : public ::testing::Test {
  protected:
    IpcTest()
        : app(std::make_shared<TestApp>(sandbox.path("data"), sandbox.path("config"))),
          state(std::make_shared<AppState>()) {}

    // Starts the call; nullptr when the dispatch did not handle the name.
    std::shared_ptr<PendingCall> start(std::string_view command, std::string args = "{}") {
        auto pending = std::make_shared<PendingCall>();
        const bool handled =
            invoke_handler(command, std::move(args), state, app,
                           [pending](bool ok, std::string text) { pending->settle(ok, std::move(text)); });
        return handled ? pending : nullptr;
    }

    // Calls and waits for the answer; an unhandled name or a missing answer fails the test.
    Answer call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
        return call_text(command, args.dump());
    }
    Answer call_text(std::string_view command, std::string args) {
        auto pending = start(command, std::move(args));
        if (!pending) {
            ADD_FAILURE() << "not handled: " << command;
            return {};
        }
        auto answer = pending->wait();
        if (!answer) {
            ADD_FAILURE() << "no answer from " << command;
            return {};
        }
        return *answer;
    }

    [[nodiscard]] std::filesystem::path db_path() const { return sandbox.path("data") / "agent.db"; }
    // A connection of the test's own, the database created and migrated.
    [[nodiscard]] db::Connection open_db() const {
        auto conn = db::open_connection(db_path());
        EXPECT_TRUE(conn.has_value()) << conn.error();
        return conn ? std::move(*conn) : db::Connection{};
    }

    testing::Sandbox sandbox;
    std::shared_ptr<TestApp> app;
    std::shared_ptr<AppState> state;
};

// An application handle whose data folder cannot be created (a file stands in its way).
inline std::shared_ptr<TestApp> unopenable_app(const testing::Sandbox& sandbox) {
    const auto blocker = sandbox.write_file("blocker", "not a folder");
    return std::make_shared<TestApp>(blocker / "data", sandbox.path("config"));
}

}  // namespace kestrin::ui::ipc_test
