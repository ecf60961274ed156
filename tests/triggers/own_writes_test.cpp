#include "core/own_writes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/queue.hpp"
#include "fixtures/log_capture.hpp"
#include "jobs/executor.hpp"
#include "triggers/watcher_fixture.hpp"

namespace {
using namespace kestrin::testing::watcher;

// A trigger whose transfer delivers into a subfolder of its own folder: what the agent
// delivers, copied or unpacked, never fires it again, however many passes run the jobs it
// hands on; a person's later change to a delivered file does.
TEST_F(CallbackTest, WhatTheAgentDeliversIntoAWatchedFolderNeverFiresAgain) {
    const fs::path inbox = in / "inbox";
    const fs::path processed = inbox / "processed";
    auto t = server_trigger("inbox", inbox, (processed / "{{basename}}-{{seq}}.{{extension}}").string());
    t.protocol = "local";
    t.host.reset();
    t.port.reset();
    t.username.reset();
    t.private_key_path.reset();
    t.exclude_patterns.clear();
    add({t, trigger("marker", in)});
    fs::create_directories(processed);
    std::string rows;
    for (int i = 0; i < 2000; ++i) rows += "id,name,value\n";
    write(inbox / "a.csv", rows);  // packed, copied and unpacked
    write(inbox / "b.txt", "notes");
    ASSERT_TRUE(wait_until([&] { return report_count() == 2; }));

    kestrin::core::TransferQueue queue;
    kestrin::jobs::ExecutorOptions options;
    options.own_files = own_files.get();
    std::size_t ran = 0;
    for (int pass = 0; pass < 3; ++pass) {  // as successive cron passes run the handed-on jobs
        std::vector<Job> batch;
        {
            std::lock_guard lock(mutex);
            batch.assign(jobs.begin() + static_cast<std::ptrdiff_t>(ran), jobs.end());
            ran = jobs.size();
        }
        for (auto job : batch) {
            job.compression = job.source.ends_with(".csv") ? "" : "none";
            const auto done = kestrin::jobs::execute_job(job, queue, std::nullopt, options);
            ASSERT_TRUE(done.has_value()) << done.error();
        }
        settle(in);
    }
    ASSERT_TRUE(fs::exists(processed / "a-1.csv"));
    ASSERT_TRUE(fs::exists(processed / "a-1" / "a.csv")) << "unpacked";
    ASSERT_TRUE(fs::exists(processed / "b-2.txt"));
    for (const auto& [trigger_id, path] : fired()) {
        EXPECT_FALSE(fs::path(path).parent_path().native().starts_with(processed.native()))
            << "fired for what the agent delivered: " << path;
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(jobs.size(), 2u);
    }

    write(processed / "b-2.txt", "changed by a person");
    settle(in);
    EXPECT_EQ(firings_for(processed / "b-2.txt"), 1u);
}

// Held paths cover their temporary names and what lies below them; once released, what they
// left stays the agent's while unchanged, and a change or a removal ends that.
TEST(OwnWrites, AHoldCoversItsPathThenWhatItLeftWhileUnchanged) {
    kestrin::testing::Sandbox sandbox;
    const fs::path dir = fs::canonical(sandbox.root());
    kestrin::core::OwnWrites writes;
    const fs::path file = dir / "out" / "a.csv";
    const fs::path folder = dir / "out" / "a";
    {
        auto hold_file = writes.hold(file);  // its folder does not exist yet
        auto hold_folder = writes.hold(dir / "out" / "." / "a");
        for (const fs::path& p : {file, folder / "x" / "y.csv", dir / "out" / "a.csv.Ab12Cd"}) {
            EXPECT_TRUE(writes.is_own(p)) << p;
        }
        EXPECT_FALSE(writes.is_own(dir / "out" / "b.csv"));
        EXPECT_FALSE(writes.is_own(dir / "out" / "a.csvx"));
        sandbox.write_file("out/a.csv", "one");
        sandbox.write_file("out/a/x/y.csv", "two");
        sandbox.write_file("out/a/z.csv", "three");
    }
    EXPECT_TRUE(writes.is_own(file));
    EXPECT_TRUE(writes.is_own(folder / "x" / "y.csv"));
    EXPECT_FALSE(writes.is_own(dir / "out" / "a.csv.Ab12Cd")) << "only while held";

    writes.seen_removed(file);  // a removal seen late says nothing of the file there now
    EXPECT_TRUE(writes.is_own(file));
    sandbox.write_file("out/a.csv", "changed by someone");
    EXPECT_FALSE(writes.is_own(file));
    sandbox.write_file("out/a.csv", "one");
    EXPECT_FALSE(writes.is_own(file)) << "forgotten once changed";

    fs::remove(folder / "z.csv");
    writes.seen_removed(folder / "z.csv");
    sandbox.write_file("out/a/z.csv", "three");
    EXPECT_FALSE(writes.is_own(folder / "z.csv"));
}

}  // namespace
