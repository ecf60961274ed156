#pragma once
// The folder watcher's test fixtures: a watcher on a sandbox folder with an injected clock and
// the agent's register of its own files, a reader of the firings it stores, and the callbacks
// that record what it hands on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/own_files.hpp"
#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/job.hpp"
#include "platform/time.hpp"
#include "platform/uuid.hpp"
#include "triggers/watcher.hpp"

namespace kestrin::testing::watcher {
namespace fs = std::filesystem;
using kestrin::jobs::Job;
using kestrin::platform::FsEvent;
using kestrin::platform::FsEventKind;
using kestrin::testing::LogCapture;
using kestrin::testing::wait_until;
using kestrin::triggers::Trigger;
using kestrin::triggers::TriggerFiring;
using kestrin::triggers::TriggerWatcher;

constexpr const char* kTarget = "kestrin_agent::triggers::watcher";

struct Reported {
    std::string server_trigger_id, trigger_name, path;
    std::uint64_t size;
    std::string destination, status;
    friend bool operator==(const Reported&, const Reported&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Reported& r) {
    return os << "(" << r.server_trigger_id << ", " << r.trigger_name << ", " << r.path << ", " << r.size
              << ", " << r.destination << ", " << r.status << ")";
}

class WatcherTest : public kestrin::testing::SandboxTest {
  protected:
    void SetUp() override {
        root = fs::canonical(sandbox.root());
        in = root / "in";
        fs::create_directories(in);
        db_path = root / "data" / "agent.db";
        auto conn = kestrin::db::open_connection(db_path);
        ASSERT_TRUE(conn) << conn.error();
        LogCapture start;
        auto w = TriggerWatcher::create(std::move(*conn), "agent-7", *own_files,
                                        [this] { return std::chrono::steady_clock::time_point(now.load()); });
        ASSERT_TRUE(w) << w.error();
        watcher = std::move(*w);
        // Its start line would otherwise land in the captures of the tests.
        ASSERT_TRUE(wait_until([&] { return start.contains("File watcher event processor started"); }));
        auto reader_conn = kestrin::db::open_plain_connection(db_path);
        ASSERT_TRUE(reader_conn) << reader_conn.error();
        reader = std::move(*reader_conn);
    }

    // A trigger on `dir` that matches every name and fires at every event.
    static Trigger trigger(std::string name, const fs::path& dir, std::string glob = "*",
                           std::string destination = "/out/{{filename}}") {
        Trigger t;
        t.id = kestrin::platform::Uuid::new_v4().to_string();
        t.name = std::move(name);
        t.watch_dir = dir.string();
        t.glob_pattern = std::move(glob);
        t.destination_template = std::move(destination);
        t.debounce_ms = 0;
        t.created_at = t.updated_at = kestrin::platform::now_rfc3339();
        return t;
    }

    void add(std::vector<Trigger> triggers) {
        for (auto& t : triggers) fs::create_directories(t.watch_dir);
        auto added = watcher->add_triggers(std::move(triggers));
        ASSERT_TRUE(added) << added.error();
    }

    std::vector<TriggerFiring> firings() {
        auto stmt = kestrin::db::Statement::prepare(
            reader.get(),
            "SELECT id, trigger_id, file_path, destination_path, transfer_id, fired_at, error_message "
            "FROM trigger_firings ORDER BY rowid");
        EXPECT_TRUE(stmt) << stmt.error();
        std::vector<TriggerFiring> out;
        while (stmt && stmt->step().value_or(false)) {
            TriggerFiring f;
            f.id = stmt->text(0).value_or("?");
            f.trigger_id = stmt->text(1).value_or("?");
            f.file_path = stmt->text(2).value_or("?");
            f.destination_path = stmt->text(3).value_or("?");
            f.transfer_id = stmt->optional_text(4).value_or("?");
            f.fired_at = stmt->text(5).value_or("?");
            f.error_message = stmt->optional_text(6).value_or("?");
            out.push_back(std::move(f));
        }
        return out;
    }

    // The firings' (trigger id, file path) pairs.
    std::vector<std::pair<std::string, std::string>> fired() {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto& f : firings()) out.emplace_back(f.trigger_id, f.file_path);
        return out;
    }

    std::size_t firings_for(const fs::path& path) {
        std::size_t n = 0;
        for (auto& f : firings()) n += f.file_path == path.string() ? 1 : 0;
        return n;
    }

    static void write(const fs::path& path, const std::string& content = "data") {
        std::ofstream(path, std::ios::binary) << content;
    }

    // Writes a marker into `folder` (which must have a trigger that fires for
    // it) and waits for its firing: events are handled in order, so every change
    // made before it has been handled by then.
    void settle(const fs::path& folder) {
        const fs::path marker = folder / ("zz-marker-" + std::to_string(++markers));
        write(marker);
        ASSERT_TRUE(wait_until([&] { return firings_for(marker) == 1; })) << marker;
    }

    fs::path root, in, db_path;
    // The agent's register of its own files, shared by the watcher and the runs of a test.
    std::shared_ptr<kestrin::core::OwnFiles> own_files = std::make_shared<kestrin::core::OwnFiles>();
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
    std::unique_ptr<TriggerWatcher> watcher;
    kestrin::db::Connection reader;
    int markers = 0;
};

class CallbackTest : public WatcherTest {
  protected:
    void SetUp() override {
        WatcherTest::SetUp();
        watcher->set_job_callback([this](const Job& job) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            jobs.push_back(job);
            if (job_error) return std::unexpected(*job_error);
            return {};
        });
        watcher->set_firing_callback([this](std::string_view server_id, std::string_view name,
                                            std::string_view path, std::uint64_t size,
                                            std::string_view destination,
                                            std::string_view status) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            reports.push_back({std::string(server_id), std::string(name), std::string(path), size,
                               std::string(destination), std::string(status)});
            return {};
        });
    }

    // The callbacks write into this fixture's members, which go before the base's watcher would.
    void TearDown() override { watcher.reset(); }

    Trigger server_trigger(std::string name, const fs::path& dir,
                           std::string destination = "/remote/{{filename}}") {
        auto t = trigger(std::move(name), dir, "*", std::move(destination));
        t.server_trigger_id = "srv-" + t.name;
        t.protocol = "sftp";
        t.host = "files.example";
        t.port = 2222;
        t.username = "drop";
        t.private_key_path = "/keys/id_ed25519";
        t.exclude_patterns = {"*.tmp"};
        return t;
    }

    std::size_t report_count() {
        std::lock_guard lock(mutex);
        return reports.size();
    }

    std::mutex mutex;
    std::vector<Job> jobs;
    std::vector<Reported> reports;
    std::optional<std::string> job_error;
};

}  // namespace kestrin::testing::watcher
