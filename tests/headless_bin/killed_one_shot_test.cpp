// A trigger's one-shot job whose agent is killed (SIGKILL) in the middle of its run, and started
// again at once: the file still arrives whole, under its own name. Each moment of the run is
// reached by holding one of the agent's reads in the kernel: while it packs the source, while it
// copies the archive, while it unpacks it at the destination, and (with a second writer holding
// agent.db) after the copy, before its end is stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "fixtures/read_gate.hpp"
#include "headless_bin/console_support.hpp"
#include "jobs/persistence.hpp"
#include "platform/time.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::testing::ReadGate;
using kestrin::testing::wait_until;
using namespace kestrin::testing::console;
using namespace std::chrono_literals;

constexpr std::string_view kCronTarget = "kestrin_agent::jobs::cron_scheduler";
const std::string kJobName = "inbox: big.csv";

std::uint64_t size_of(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

class KilledOneShotTest : public ConsoleProgramTest {
  protected:
    void SetUp() override {
        root = fs::canonical(sandbox.root());
        fs::create_directories(root / "in");
        fs::create_directories(root / "out");
        // Random digits pack to about half their size: the archive takes several reads to copy
        // and to unpack.
        std::mt19937 random(7);
        std::string text;
        for (int row = 0; row < 160'000; ++row) {
            text += std::to_string(row);
            text += ',';
            for (int i = 0; i < 48; ++i) text += static_cast<char>('0' + random() % 10);
            text += '\n';
        }
        source_text = text;
        std::ofstream(root / "in" / "big.csv", std::ios::binary) << text;
    }

    fs::path db() const { return root / "data" / "agent.db"; }
    fs::path unpacked() const { return root / "out" / "big" / "big.csv"; }
    // The length of the temporary file the unpacking writes big.csv under (0: none there).
    std::uint64_t unpacking_size() const {
        std::error_code ec;
        for (fs::directory_iterator it(root / "out" / "big", ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().starts_with(".big.csv.kestrin-")) return size_of(it->path());
        return 0;
    }
    // The same, or the length of the file without a name that the agent `pid` holds open in
    // out/big to write big.csv into.
    std::uint64_t unpacking_size(pid_t pid) const {
        if (const auto named = unpacking_size(); named != 0) return named;
        const std::string unnamed = (root / "out" / "big").string() + "/#";
        std::error_code ec;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code link_ec;
            const std::string target = fs::read_symlink(it->path(), link_ec).string();
            if (!link_ec && target.starts_with(unnamed) && target.ends_with(" (deleted)"))
                return size_of(it->path());
        }
        return 0;
    }

    // The job a firing of the trigger "inbox" makes for in/big.csv: one run, at a second passed.
    void store_one_shot_job() {
        auto conn = kestrin::db::open_connection(db());
        ASSERT_TRUE(conn) << conn.error();
        kestrin::jobs::Job job;
        job.id = "one-shot-1";
        job.name = kJobName;
        job.schedule = "5 4 3 2 1 * 2026";
        job.source = (root / "in" / "big.csv").string();
        job.destination = (root / "out" / "big.csv").string();
        job.protocol = "local";
        job.created_at = kestrin::platform::now_rfc3339();
        auto stored = kestrin::jobs::persistence::insert_triggered_job(conn->get(), job);
        ASSERT_TRUE(stored) << stored.error();
    }

    Running start_agent() {
        return start({"--headless", "-d", dash.url(), "--data-dir", (root / "data").string()});
    }
    static std::vector<std::string> cron_lines(const Running& r) {
        std::lock_guard lock(r.live->mutex);
        return kestrin::testing::log_messages(r.live->bytes, kCronTarget);
    }
    // True once a cron line starting with `start` is logged.
    static bool cron_logged(const Running& r, const std::string& start) {
        const auto lines = cron_lines(r);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(start); });
    }
    void kill(Running& r) {
        ASSERT_EQ(r.child->signal(SIGKILL), true);
        ASSERT_EQ(r.output.wait_for(60s), std::future_status::ready);
        static_cast<void>(r.output.get());
    }

    // Kills an agent that a failed assertion leaves running (a run held at the gate never ends).
    struct KillOnExit {
        Running& r;
        ~KillOnExit() {
            if (r.child) static_cast<void>(r.child->signal(SIGKILL));
        }
    };

    fs::path root;
    std::string source_text;
};

TEST_F(KilledOneShotTest, AKillAtAnyMomentOfTheRunLeavesTheFileToBeSentWholeAtTheNextStart) {
    const std::string completed = "Cron scheduler: job '" + kJobName + "' completed: ";
    struct Case {
        const char* name;
        const char* folder;                       // whose reads the gate sees
        std::function<bool(const fs::path&)> at;  // the read held
        bool writer_after_copy;                   // a second writer holds agent.db once the read is held
        std::function<bool()> killed_there;       // what the kill left shows the moment it came
    };
    const auto copied = [&] { return size_of(root / "out" / "big.csv"); };
    const auto unpacked_size = [&] { return size_of(unpacked()); };
    int reads = 0;
    std::atomic<pid_t> agent{0};
    std::atomic<std::uint64_t> held_unpacking{0};  // what was unpacked when the read was held
    const std::vector<Case> cases = {
        {"while packing", "in", [&](const fs::path& p) { return p.filename() == "big.csv" && ++reads == 3; },
         false, [&] { return copied() == 0; }},
        {"while copying", "in",
         [&](const fs::path& p) {
             return p.filename().string().find(".kestrin-") != std::string::npos &&
                    size_of(root / "out" / "big.csv") > 0;
         },
         false, [&] { return copied() > 0 && unpacked_size() == 0; }},
        // What is unpacked has no name, or a temporary one, until it is whole: never cut under its own.
        {"while unpacking", "out",
         [&](const fs::path& p) {
             if (p.filename() != "big.csv") return false;
             held_unpacking = unpacking_size(agent.load());
             return held_unpacking > 0;
         },
         false,
         [&] {
             return !fs::exists(unpacked()) && held_unpacking > 0 && held_unpacking < source_text.size();
         }},
        {"after the copy, before its end is stored", "out",
         [&](const fs::path& p) { return p.filename() == "big.csv"; }, true,
         [&] { return unpacked_size() == source_text.size(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reads = 0;
        agent = 0;
        held_unpacking = 0;
        fs::remove_all(root / "out");
        fs::remove_all(root / "data");
        fs::create_directories(root / "out");
        store_one_shot_job();

        auto gate = ReadGate::watch(root / c.folder, c.at);
        if (!gate) GTEST_SKIP() << "fanotify is not available here: " << gate.error();
        auto first = start_agent();
        agent = first.child->pid();
        const KillOnExit first_guard{first};
        ASSERT_TRUE(wait_until([&] { return (*gate)->held().has_value(); })) << first.live->bytes;
        std::optional<kestrin::db::Connection> writer;
        if (c.writer_after_copy) {
            auto conn = kestrin::db::open_plain_connection(db());
            ASSERT_TRUE(conn) << conn.error();
            ASSERT_TRUE(kestrin::db::execute(conn->get(), "BEGIN IMMEDIATE"));
            writer = std::move(*conn);
            (*gate)->open();
            // Sent whole; only the record of the run's end is still to be stored.
            ASSERT_TRUE(wait_until([&] { return cron_logged(first, completed); })) << first.live->bytes;
        }
        kill(first);
        EXPECT_TRUE(c.killed_there()) << "sent " << copied() << ", unpacked " << unpacked_size();
        gate->reset();
        writer.reset();

        auto second = start_agent();
        const KillOnExit second_guard{second};
        ASSERT_TRUE(wait_until([&] { return cron_logged(second, completed); })) << second.live->bytes;
        EXPECT_TRUE(kestrin::testing::read_file(unpacked()) == source_text)
            << "not whole: " << size_of(unpacked());
        EXPECT_EQ(unpacking_size(), 0u) << "the killed unpacking's temporary file is left";
        const auto lines = cron_lines(second);
        const std::string returned = "Cron scheduler: job '" + kJobName +
                                     "' was cut short by the agent's end; it is due again to send " +
                                     (root / "in" / "big.csv").string();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), returned), 1) << second.live->bytes;
        const auto out = interrupt(std::move(second));
        EXPECT_EQ(out.exit_code, 0);

        // The run is over for good: a later start sends nothing again.
        auto conn = kestrin::db::open_plain_connection(db());
        ASSERT_TRUE(conn) << conn.error();
        auto job = kestrin::jobs::persistence::get_job(conn->get(), "one-shot-1");
        ASSERT_TRUE(job && *job);
        EXPECT_FALSE((*job)->enabled);
        EXPECT_TRUE((*job)->last_run_at);
    }
}

}  // namespace
