// A source that changes while it is packed is never sent torn: the attempt fails as
// one worth retrying, and the next attempt packs what the file holds then.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "platform/file_status.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;

// Same pattern as the row text elsewhere: 20000 rows make the full file, 10 rows shrink it and
// 30000 grow it.
std::string torn_text(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well\n";
    return s;
}

class TornPacking : public testing::ExecutorSandbox {};

TEST_F(TornPacking, AFileThatShrinksOrGrowsWhileItIsPackedFailsTheAttemptAndIsRetried) {
    struct Case {
        const char* name;
        bool folder;
        bool grow;
    };
    const std::vector<Case> cases = {
        {"a file that shrinks", false, false},
        {"a file that grows", false, true},
        {"a file in a folder that shrinks", true, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared once per case, so the count after the inner loop covers only this case's two
        // runs.
        logs.clear();
        const std::string tag = std::to_string(++n);
        const fs::path file = sandbox.write_file("in/" + tag + "/big/report.csv", torn_text(20000));
        // In the folder case the job sends the `big` folder, with the changing file inside it.
        const fs::path source = c.folder ? file.parent_path() : file;
        const std::string destination = p("out/" + tag + (c.folder ? "/big.zip" : "/report.csv"));
        const std::string after = c.grow ? torn_text(30000) : torn_text(10);
        int packed_files = 0;
        ExecutorOptions o = options();
        // Changed once, while the first attempt still holds it open.
        o.on_archive_file = [&] {
            if (++packed_files == 1) std::ofstream(file, std::ios::binary | std::ios::trunc) << after;
        };
        for (const int retries : {0, 1}) {
            SCOPED_TRACE(retries);
            packed_files = 0;
            // Restores the full 20000-row text before each run, because the previous run's hook
            // cut it or grew it.
            std::ofstream(file, std::ios::binary | std::ios::trunc) << torn_text(20000);
            Job job = local_job(source.string(), destination);
            job.compression = "";
            job.max_retries = retries;
            // Unlike `execute_job`, this returns a failure that carries both a message and a kind.
            const auto result = execute_job_with_kind(job, queue, std::nullopt, o);
            if (retries == 0) {
                ASSERT_FALSE(result) << "a torn archive was reported completed";
                EXPECT_EQ(result.error().message,
                          "Transfer failed: File changed while it was packed: " + file.string());
                EXPECT_EQ(result.error().kind, FailureKind::retryable);
                // The failed attempt left nothing at the destination.
                EXPECT_FALSE(fs::exists(destination)) << "nothing was sent";
                continue;
            }
            ASSERT_TRUE(result) << result.error().message;
            // A single file goes to "report.csv" but is read back unpacked under
            // out/<tag>/report/.
            const fs::path unpacked = c.folder ? sandbox.path("out/" + tag + "/big/report.csv")
                                               : sandbox.path("out/" + tag + "/report/report.csv");
            // The second attempt packs whatever the file holds then, which is `after`.
            EXPECT_EQ(read_file(unpacked), after) << "the file as it was at the second attempt";
        }
        // Over both runs of the case, exactly one line reports attempt 1 failing as transient.
        EXPECT_EQ(logs.count("attempt 1 failed with transient error: File changed while it was packed"), 1U);
        // No entry whose name contains ".kestrin-" is left in the source's parent folder.
        for (const auto& e : fs::directory_iterator(source.parent_path())) {
            EXPECT_EQ(e.path().filename().string().find(".kestrin-"), std::string::npos) << e.path();
        }
    }
}

// 1048576 bytes.
constexpr std::size_t kMiB = 1 << 20;

// Overwrites the first and the last MiB of `file` in place: its length stays.
void rewrite_ends(const fs::path& file, char with) {
    // Opening with in|out does not truncate, so only the two written blocks change. For a 3 MiB
    // file these are bytes 0 to 1 MiB and 2 MiB to 3 MiB.
    const auto size = fs::file_size(file);
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::string block(kMiB, with);
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
    f.seekp(static_cast<std::streamoff>(size - kMiB));
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The file's status-change time has a coarse clock: waits until a change made now gets a
// later one than `file` has, so that a change in the test is always told apart.
void wait_for_a_later_change_time(const fs::path& file, const fs::path& probe) {
    // Rewrites the probe until its status-change time passes the one `file` had, so the next
    // change to `file` gets a strictly later time.
    const auto before = platform::file_status(file);
    ASSERT_TRUE(before);
    ASSERT_TRUE(kestrin::testing::wait_until([&] {
        std::ofstream(probe, std::ios::binary | std::ios::trunc) << "tick";
        const auto now = platform::file_status(probe);
        return now && now->status_changed_ns > before->status_changed_ns;
    }));
}

// Applies the same edit as `rewrite_ends` to a string, so `after` equals the file's content once
// the hook has run. `text` must hold at least one MiB.
std::string with_ends(std::string text, char with) {
    std::fill_n(text.begin(), kMiB, with);
    std::fill_n(text.end() - static_cast<std::ptrdiff_t>(kMiB), kMiB, with);
    return text;
}

TEST_F(TornPacking, AChangeThatKeepsTheSizeFailsTheAttemptAndIsRetried) {
    struct Case {
        const char* name;
        bool folder;
        bool time_put_back;  // the modification time set back to what it was
    };
    const std::vector<Case> cases = {
        {"a file", false, false},
        {"a file, its time put back", false, true},
        {"a file in a folder, its time put back", true, true},
    };
    const std::string before = torn_text(80000);  // about 3 MiB
    const std::string after = with_ends(before, 'X');
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "same-" + std::to_string(++n);
        const fs::path file = sandbox.path("in/" + tag + "/big/report.csv");
        const fs::path source = c.folder ? file.parent_path() : file;
        const std::string destination = p("out/" + tag + (c.folder ? "/big.zip" : "/report.csv"));
        for (const int retries : {0, 1}) {
            SCOPED_TRACE(retries);
            logs.clear();
            sandbox.write_file("in/" + tag + "/big/report.csv", before);
            // Kept, so that the hook can put the modification time back to what the first write
            // gave.
            const auto written = fs::last_write_time(file);
            wait_for_a_later_change_time(file, sandbox.path("probe"));
            int packed_files = 0;
            ExecutorOptions o = options();
            // Changed once, while the first attempt still holds it open.
            o.on_archive_file = [&] {
                if (++packed_files != 1) return;
                rewrite_ends(file, 'X');
                // With the time put back, only the contents and the status-change time differ, and
                // the failure text says so.
                if (c.time_put_back) fs::last_write_time(file, written);
            };
            Job job = local_job(source.string(), destination);
            job.compression = "";
            job.max_retries = retries;
            const auto result = execute_job_with_kind(job, queue, std::nullopt, o);
            // Checks that the hook really kept the length, so the size alone cannot reveal the
            // change.
            ASSERT_EQ(fs::file_size(file), before.size()) << "the length stayed";
            if (c.time_put_back) {
                ASSERT_EQ(fs::last_write_time(file), written);
            }
            if (retries == 0) {
                ASSERT_FALSE(result) << "an archive of a changed file was reported completed";
                EXPECT_EQ(
                    result.error().message,
                    std::string(c.time_put_back ? "Transfer failed: File changed while it was packed, its "
                                                  "contents but not its size or modification time: "
                                                : "Transfer failed: File changed while it was packed: ") +
                        file.string());
                // A same-size change is also classed as worth retrying.
                EXPECT_EQ(result.error().kind, FailureKind::retryable);
                EXPECT_FALSE(fs::exists(destination)) << "nothing was sent";
                continue;
            }
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(logs.count("attempt 1 failed with transient error: File changed while it was packed"),
                      1U);
            const fs::path unpacked = c.folder ? sandbox.path("out/" + tag + "/big/report.csv")
                                               : sandbox.path("out/" + tag + "/report/report.csv");
            EXPECT_TRUE(read_file(unpacked) == after) << "the file as it was at the second attempt";
        }
    }
}

// Removed, or replaced by another file renamed over it, while it is packed: the file that was
// opened was read whole and is delivered as it was opened, at the first attempt, as every
// other road delivers it.
TEST_F(TornPacking, ASourceRemovedOrReplacedWhileItIsPackedIsDeliveredAsItWasOpened) {
    // With one retry allowed but no transient failure logged, the first attempt must succeed.
    struct Case {
        const char* name;
        bool folder;
        bool replaced;  // another file renamed over it, else removed
    };
    const std::vector<Case> cases = {
        {"a file removed", false, false},
        {"a file replaced", false, true},
        {"a file in a folder removed", true, false},
        {"a file in a folder replaced", true, true},
    };
    const std::string before = torn_text(20000);
    const std::string newer = torn_text(500);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "gone-" + std::to_string(++n);
        const fs::path file = sandbox.path("in/" + tag + "/big/report.csv");
        const fs::path source = c.folder ? file.parent_path() : file;
        const std::string destination = p("out/" + tag + (c.folder ? "/big.zip" : "/report.csv"));
        logs.clear();
        sandbox.write_file("in/" + tag + "/big/report.csv", before);
        // The folder cases hold a second member, which must arrive unchanged too.
        if (c.folder) sandbox.write_file("in/" + tag + "/big/other.csv", newer);
        int packed_files = 0;
        ExecutorOptions o = options();
        o.on_archive_file = [&] {
            if (++packed_files != 1) return;
            if (!c.replaced) {
                fs::remove(file);
                return;
            }
            // The new file is written outside `big` and then renamed over the source, so only the
            // directory entry changes.
            const fs::path next = sandbox.write_file("in/" + tag + "/next.csv", newer);
            fs::rename(next, file);
        };
        Job job = local_job(source.string(), destination);
        job.compression = "";
        job.max_retries = 1;
        const auto result = execute_job_with_kind(job, queue, std::nullopt, o);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(logs.count("failed with transient error"), 0U) << "sent at the first attempt";
        const fs::path unpacked = c.folder ? sandbox.path("out/" + tag + "/big/report.csv")
                                           : sandbox.path("out/" + tag + "/report/report.csv");
        // The file that was opened before the change is the one delivered.
        EXPECT_TRUE(read_file(unpacked) == before) << "the file as it was opened";
        if (c.folder) {
            EXPECT_EQ(read_file(sandbox.path("out/" + tag + "/big/other.csv")), newer);
        }
        for (const auto& e : fs::directory_iterator(source.parent_path())) {
            EXPECT_EQ(e.path().filename().string().find(".kestrin-"), std::string::npos) << e.path();
        }
    }
}

// Removed once it was packed whole, the source is delivered as it was read: the new file
// at the destination is never taken for it (the run holds the source until it ends, so
// its inode number is not handed to another file meanwhile).
TEST_F(TornPacking, ASourceRemovedAfterItWasPackedIsDeliveredAsRead) {
    // Three rounds repeat the removal, each in its own in/ and out/ folders.
    const std::string text = torn_text(20000);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string tag = "after-" + std::to_string(round);
        const fs::path file = sandbox.write_file("in/" + tag + "/big.dat", text);
        // The destination folder already exists, and the check reads the file at dst/big/big.dat.
        fs::create_directories(sandbox.path("out/" + tag + "/dst"));
        const std::string destination = p("out/" + tag + "/dst/big.dat");
        auto script = std::make_shared<testing::Script>();
        // The source is removed just as the copy step starts, after it was read whole.
        script->on_copy = [&] { fs::remove(file); };
        ExecutorOptions o = options();
        o.wrap_handler = testing::wrap_with(script);
        Job job = local_job(file.string(), destination);
        job.compression = "";
        const auto result = execute_job_with_kind(job, queue, std::nullopt, o);
        ASSERT_TRUE(result) << result.error().message;
        // The source is gone, yet what arrives equals the text that was written.
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(sandbox.path("out/" + tag + "/dst/big/big.dat")), text);
    }
}

}  // namespace
}  // namespace kestrin::jobs
