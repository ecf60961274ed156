// What a killed run made is what it recorded before making it, told apart for certain (the
// file recorded, its writer no longer holding it) and removed at the next start; what a live
// run holds, and the user's own files, whatever their names, stay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/compression/zip.hpp"
#include "jobs/archive_records.hpp"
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

// Packs the job's source in a child process that knows the agent's data folder and is
// killed with SIGKILL: after its first file (`while_packing`), else once the archive is
// written, as a run killed while it sends.
void pack_and_get_killed(const Job& job, const fs::path& data, bool while_packing) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        core::OwnFiles own;
        own.add_data_folder(data);
        core::compression::ZipControl control;
        if (while_packing) control.after_file = [] { ::raise(SIGKILL); };
        const PackingState state = pack_job_source(job, platform::SourceLinks::follow, control, &own);
        if (state.archive) ::raise(SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// The names in `folder` that `before` did not hold.
std::set<std::string> new_names(const fs::path& folder, const std::set<std::string>& before) {
    std::set<std::string> out;
    for (const auto& name : leftover_names(folder))
        if (!before.contains(name)) out.insert(name);
    return out;
}

class KilledRunLeftovers : public testing::ExecutorSandbox {
  protected:
    Job packed_job(const std::string& folder) {
        sandbox.write_file(folder + "/a.txt", leftover_text(3000));
        sandbox.write_file(folder + "/b.txt", leftover_text(3000));
        Job job = local_job(sandbox.path(folder).string(), p("out/" + folder + ".zip"));
        job.compression = "";
        return job;
    }
    // Kills a packing of `folder` and says which names it left in `where`.
    std::string killed_leftover(const std::string& folder, const fs::path& where, bool while_packing) {
        const Job job = packed_job(folder);
        const auto before = leftover_names(where);
        pack_and_get_killed(job, data, while_packing);
        const auto left = new_names(where, before);
        EXPECT_EQ(left.size(), 1U) << folder;
        return left.empty() ? std::string() : *left.begin();
    }
    std::size_t records() const {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(data / kArchiveRecordsFolder, ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }
    fs::path data = sandbox.path("data");
};

TEST_F(KilledRunLeftovers, TheNextStartRemovesWhatKilledRunsRecordedAndNothingElse) {
    fs::create_directories(data);
    sandbox.write_file("data/agent.db", "the database");
    const fs::path root = sandbox.root();
    // Killed while packing (recorded before the archive was written), and while sending
    // (its identity recorded too); one whose archive could not go beside its source (a name
    // too long) and went into a private folder of the data folder.
    const fs::path packing = root / killed_leftover("big", root, true);
    const fs::path sending = root / killed_leftover("sent", root, false);
    const std::string long_name(240, 'n');
    const fs::path folder = data / killed_leftover(long_name, data, true);
    ASSERT_TRUE(fs::is_directory(folder));
    // A recorded archive the user has since replaced with a file of their own.
    const fs::path replaced = root / killed_leftover("mine", root, false);
    fs::rename(sandbox.write_file("mine.txt", "the user's"), replaced);
    // A live run of this agent holds its recorded archive.
    core::OwnFiles own;
    own.add_data_folder(data);
    std::optional<PackingState> live =
        pack_job_source(packed_job("live"), platform::SourceLinks::follow, {}, &own);
    ASSERT_TRUE(live->archive);
    // What only looks like the agent's: never recorded, so never taken.
    const std::vector<std::string> lookalikes = {
        ".big.kestrin-1A2B3C4D.zip",        ".big.kestrin-1a2b3c4d.zip",
        ".big.kestrin-1a2b3c4d.zip.n7pnim", "big.zip",
        "data/packing-zzzzzzzz/x.txt",      "data/packing-notes/x.txt",
        "data/packing-1a2b3c4/x.txt",       "data/packing-0badc0de/0badc0de.zip"};
    for (const auto& name : lookalikes) sandbox.write_file(name, "the user's");
    ASSERT_EQ(records(), 5U);

    remove_packing_leftovers(data);
    for (const auto& gone : {packing, sending, folder}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
        const auto lines = logs.messages(testing::kExecutorTarget);
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "Removed leftover of an interrupted run: " + gone.string()),
                  1)
            << gone;
    }
    for (const auto& name : lookalikes) EXPECT_TRUE(fs::exists(sandbox.path(name))) << name;
    EXPECT_EQ(kestrin::testing::read_file(replaced), "the user's");
    EXPECT_TRUE(fs::exists(*live->archive)) << "a live run's archive stays";
    EXPECT_EQ(records(), 1U) << "only the live run's record stays";

    // Its run ends: its archive and its record go with it, and a later start finds nothing.
    const fs::path live_archive = *live->archive;
    live.reset();
    EXPECT_FALSE(fs::exists(live_archive));
    EXPECT_EQ(records(), 0U);
    logs.clear();
    remove_packing_leftovers(data);
    EXPECT_TRUE(logs.messages(testing::kExecutorTarget).empty());
}

// A packed run looks at no other file beside its source: an unrecorded leftover of an earlier
// version, or a file of the user's that looks like one, stays where it is.
TEST_F(KilledRunLeftovers, APackedRunTakesNothingBesideItsSource) {
    const Job job = packed_job("big");
    for (const char* name : {".big.kestrin-0badc0de.zip", ".big.kestrin-0BADC0DE.zip"})
        sandbox.write_file(name, "the user's");
    const auto result = execute_job(job, queue, std::nullopt, options());
    ASSERT_TRUE(result) << result.error();
    for (const char* name : {".big.kestrin-0badc0de.zip", ".big.kestrin-0BADC0DE.zip"})
        EXPECT_EQ(kestrin::testing::read_file(sandbox.path(name)), "the user's") << name;
}

}  // namespace
}  // namespace kestrin::jobs
