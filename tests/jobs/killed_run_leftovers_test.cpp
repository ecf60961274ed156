// What a killed run leaves is told apart for certain (its writer no longer holds it)
// and removed at the job's next run or at the next start; what a live run holds, and
// the user's own files, stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "core/compression/zip.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "jobs/packing.hpp"
#include "platform/held_file.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using testing::local_job;

std::string leftover_text(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well\n";
    return s;
}

std::set<std::string> leftover_names(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// Packs `source` into `archive` in a child process that is killed with SIGKILL after
// its first file: what a kill -9 while packing leaves.
void pack_and_get_killed(const fs::path& source, const fs::path& archive) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        core::compression::ZipControl control;
        control.after_file = [] { ::raise(SIGKILL); };
        (void)core::compression::write_zip_archive(core::CompressionConfig{}, source, archive,
                                                   platform::SourceLinks::follow, control);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

class KilledRunLeftovers : public testing::ExecutorSandbox {};

TEST_F(KilledRunLeftovers, TheJobsNextRunRemovesWhatAKilledRunLeftAndNothingElse) {
    sandbox.write_file("big/a.txt", leftover_text(3000));
    sandbox.write_file("big/b.txt", leftover_text(3000));
    const fs::path killed = sandbox.path(".big.kestrin-0badc0de.zip");
    pack_and_get_killed(sandbox.path("big"), killed);
    ASSERT_TRUE(fs::exists(killed)) << "the kill left the archive";
    // The ZIP library's temporary file of an earlier writer, and its empty archive.
    sandbox.write_file(".big.kestrin-1a2b3c4d.zip", "");
    sandbox.write_file(".big.kestrin-1a2b3c4d.zip.n7pnim", leftover_text(10));
    // A run that is still writing (another agent's) holds its archive.
    auto live = platform::create_held_file(sandbox.path(".big.kestrin-5eed5eed.zip"), 0600);
    ASSERT_TRUE(live);
    // The user's own files, whatever they look like.
    sandbox.write_file("big.zip", "the user's");
    sandbox.write_file(".big.kestrin-notes.zip", "the user's");

    Job job = local_job(sandbox.path("big").string(), p("out/big.zip"));
    job.compression = "";
    const auto result = execute_job(job, queue, std::nullopt, options());
    ASSERT_TRUE(result) << result.error();
    auto left = leftover_names(sandbox.root());
    left.erase("home");
    EXPECT_EQ(left, (std::set<std::string>{"big", "out", "big.zip", ".big.kestrin-notes.zip",
                                           ".big.kestrin-5eed5eed.zip"}));
    for (const char* removed :
         {".big.kestrin-0badc0de.zip", ".big.kestrin-1a2b3c4d.zip", ".big.kestrin-1a2b3c4d.zip.n7pnim"}) {
        const auto lines = logs.messages(testing::kExecutorTarget);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("Removed leftover of an interrupted run: ") + p(removed)),
                  1)
            << removed;
    }
}

TEST_F(KilledRunLeftovers, TheNextStartRemovesThePrivatePackingFoldersNoLiveRunHolds) {
    sandbox.write_file("big/a.txt", leftover_text(3000));
    sandbox.write_file("big/b.txt", leftover_text(3000));
    fs::create_directories(sandbox.path("data/packing-0badc0de"));
    pack_and_get_killed(sandbox.path("big"), sandbox.path("data/packing-0badc0de/0badc0de.zip"));
    fs::create_directories(sandbox.path("data/packing-5eed5eed"));
    auto live = platform::create_held_file(sandbox.path("data/packing-5eed5eed/5eed5eed.zip"), 0600);
    ASSERT_TRUE(live);
    sandbox.write_file("data/agent.db", "the database");

    remove_packing_leftovers(sandbox.path("data"));
    EXPECT_EQ(leftover_names(sandbox.path("data")), (std::set<std::string>{"agent.db", "packing-5eed5eed"}));
}

}  // namespace
}  // namespace kestrin::jobs
