// The folder lock against real files and real processes: one holder at a time, named when it
// can be, let go by the kernel when its holder ends, and never taken through what is not ours.
#include "platform/folder_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::platform::ChildProcess;
using kestrin::platform::FolderLock;
using kestrin::platform::FolderLockError;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;
using kestrin::testing::wait_until;
using namespace std::chrono_literals;

class FolderLockTest : public SandboxTest {
  protected:
    fs::path folder() const { return sandbox.path("data"); }
    fs::path lock_file() const { return folder() / "agent.lock"; }
    void SetUp() override { fs::create_directories(folder()); }
};

TEST_F(FolderLockTest, OneHolderAtATimeNamedInItsPrivateRecord) {
    const std::string record = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
    {
        auto first = FolderLock::take(folder());
        ASSERT_TRUE(first.has_value());
        struct stat st {};
        ASSERT_EQ(::stat(lock_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(lock_file()), record);

        // A second open of the lock file, here in the same process, is turned away too.
        auto second = FolderLock::take(folder());
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, FolderLockError::Kind::in_use);
        ASSERT_TRUE(second.error().holder.has_value());
        EXPECT_EQ(second.error().holder->pid, ::getpid());
        EXPECT_EQ(second.error().holder->program, program_invocation_short_name);
    }
    // Let go: the record names nobody, and the next one takes the folder.
    EXPECT_EQ(read_file(lock_file()), "");
    auto again = FolderLock::take(folder());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(read_file(lock_file()), record);
}

TEST_F(FolderLockTest, TheKernelLetsGoWhenTheHolderIsKilledAndAStaleRecordNamesNobody) {
    // A holder that writes no record, over the record of one that is gone: a shell that takes the
    // lock on a descriptor of its own, says so and becomes a sleep that keeps it.
    sandbox.write_file("data/agent.lock", "2147483646 ghost\n");
    auto holder =
        ChildProcess::start({"sh",
                             {"-c", "exec 9<\"$0\" && flock --exclusive 9 && echo locked && exec sleep 600",
                              lock_file().string()},
                             {}});
    ASSERT_TRUE(holder.has_value()) << holder.error();
    std::atomic<bool> locked = false;
    std::stop_source give_up;
    auto ended = std::async(std::launch::async, [&] {
        return holder->wait(give_up.get_token(), [&](std::string_view piece) {
            if (piece.find("locked") != std::string_view::npos) locked = true;
        });
    });
    // A failed assertion must not leave the wait above to the sleep's ten minutes.
    const struct StopOnExit {
        std::stop_source& source;
        ~StopOnExit() { source.request_stop(); }
    } stop_on_exit{give_up};
    ASSERT_TRUE(wait_until([&] { return locked.load(); }));
    auto refused = FolderLock::take(folder());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FolderLockError::Kind::in_use);
    EXPECT_FALSE(refused.error().holder.has_value());

    ASSERT_TRUE(holder->signal(SIGKILL));
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(FolderLock::take(folder()).has_value());
}

TEST_F(FolderLockTest, NothingDoneToTheRecordLetsASecondHolderIn) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const fs::path elsewhere = sandbox.path("elsewhere");
    const std::vector<Case> cases = {
        {"deleted", [](const fs::path& p) { fs::remove(p); }},
        {"renamed", [&](const fs::path& p) { fs::rename(p, elsewhere); }},
        {"replaced by an empty file",
         [&](const fs::path& p) {
             sandbox.write_file("elsewhere", "");
             fs::rename(elsewhere, p);
         }},
        {"replaced by a link",
         [&](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink(elsewhere, p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        {
            auto first = FolderLock::take(folder());
            ASSERT_TRUE(first.has_value());
            c.change(lock_file());
            // Another open of the folder, here in the same process, is still turned away.
            auto second = FolderLock::take(folder());
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error().kind, FolderLockError::Kind::in_use);
            // Nobody is named: the record that named the holder is gone.
            EXPECT_FALSE(second.error().holder.has_value());
        }
        fs::remove(lock_file());
    }
}

TEST_F(FolderLockTest, ARecordMarkedEndingSaysSo) {
    auto held = FolderLock::take(folder());
    ASSERT_TRUE(held.has_value());
    held->mark_ending();
    const std::string record = std::to_string(::getpid()) + " " + program_invocation_short_name + "\n";
    EXPECT_EQ(read_file(lock_file()), record + "ending\n");
    auto refused = FolderLock::take(folder());
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().holder.has_value());
    EXPECT_EQ(refused.error().holder->pid, ::getpid());
    EXPECT_EQ(refused.error().holder->program, program_invocation_short_name);
    EXPECT_TRUE(refused.error().holder->ending);
}

// A holder that ends without its destructors (threads left running) empties its record first:
// the lock still holds meanwhile, and the record names nobody, `ending` included.
TEST_F(FolderLockTest, AClearedRecordNamesNobodyWhileTheLockStillHolds) {
    auto held = FolderLock::take(folder());
    ASSERT_TRUE(held.has_value());
    held->mark_ending();
    held->clear_record();
    EXPECT_EQ(read_file(lock_file()), "");
    auto refused = FolderLock::take(folder());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, FolderLockError::Kind::in_use);
    EXPECT_FALSE(refused.error().holder.has_value());
}

// The held folder's identity is the folder's own, whatever later becomes of its name.
TEST_F(FolderLockTest, TheIdentityIsTheHeldFoldersDeviceAndInode) {
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    auto held = FolderLock::take(folder());
    ASSERT_TRUE(held.has_value());
    fs::rename(folder(), sandbox.path("moved"));
    fs::create_directories(folder());
    EXPECT_EQ(held->identity().device, static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(held->identity().inode, static_cast<std::uint64_t>(st.st_ino));
}

TEST_F(FolderLockTest, AnotherProcessHoldingTheFolderOrOnlyItsRecordKeepsItsHold) {
    // Another process holds the folder's own descriptor, or, as agents before the folder lock
    // did, only the record: a shell that takes the lock, says so and becomes a sleep that keeps
    // it. The record is deleted meanwhile, as a user who takes it for a stale pid file would.
    struct Case {
        const char* name;
        fs::path locked;
    };
    sandbox.write_file("data/agent.lock", "");
    const Case cases[] = {{"the folder", folder()}, {"the record", lock_file()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto holder = ChildProcess::start(
            {"sh",
             {"-c", "exec 9<\"$0\" && flock --exclusive 9 && echo locked && exec sleep 600",
              c.locked.string()},
             {}});
        ASSERT_TRUE(holder.has_value()) << holder.error();
        std::atomic<bool> locked = false;
        std::stop_source give_up;
        auto ended = std::async(std::launch::async, [&] {
            return holder->wait(give_up.get_token(), [&](std::string_view piece) {
                if (piece.find("locked") != std::string_view::npos) locked = true;
            });
        });
        const struct StopOnExit {
            std::stop_source& source;
            ~StopOnExit() { source.request_stop(); }
        } stop_on_exit{give_up};
        ASSERT_TRUE(wait_until([&] { return locked.load(); }));
        if (c.locked == folder()) fs::remove(lock_file());
        auto refused = FolderLock::take(folder());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, FolderLockError::Kind::in_use);

        ASSERT_TRUE(holder->signal(SIGKILL));
        ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(FolderLock::take(folder()).has_value());
    }
}

TEST_F(FolderLockTest, WhatIsNotARegularFileOfOursIsNeverTaken) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        FolderLockError::Kind kind;
    };
    const fs::path elsewhere = sandbox.path("elsewhere");
    const std::vector<Case> cases = {
        {"a link to another file", [&](const fs::path& p) { fs::create_symlink(elsewhere, p); },
         FolderLockError::Kind::failed},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         FolderLockError::Kind::not_regular},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, FolderLockError::Kind::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(lock_file());
        c.make(lock_file());
        auto taken = FolderLock::take(folder());
        ASSERT_FALSE(taken.has_value());
        EXPECT_EQ(taken.error().kind, c.kind);
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
    }
}

}  // namespace
