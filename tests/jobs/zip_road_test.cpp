// Every archive the agent writes is a clean ZIP: the usual unzip tool tests and unpacks
// it without a warning, and the agent's own unpacking gives the source's tree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;

// Every file and folder below `folder`, with a file's content ("/" for a folder).
std::map<std::string, std::string> zip_road_tree(const fs::path& folder) {
    // Keyed by path relative to `folder`, so the std::map orders entries by name and two trees
    // compare equal whatever order the directory walk visits them in.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        // Folders are recorded as well as files, which is what lets an empty sub-folder, or its
        // absence in an unpacked copy, change the comparison.
        out[fs::relative(e.path(), folder).string()] = e.is_directory() ? "/" : read_file(e.path());
    }
    return out;
}

// The exit status of a shell command.
int status_of(const std::string& command) {
    // std::system returns a wait status rather than the exit code, and the command's output is
    // sent to /dev/null so only the status is left.
    const int rc = std::system((command + " >/dev/null 2>&1").c_str());
    // A command ended by a signal gives -1, which no assertion accepts, so it counts as a failure.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Wraps the path in single quotes so the shell takes a path with spaces as one argument.
std::string quoted(const fs::path& p) {
    std::string out = "'";
    out += p.string();
    out += '\'';
    return out;
}

class ZipRoad : public testing::ExecutorSandbox {};

TEST_F(ZipRoad, EveryArchiveOfAFolderIsTestedAndUnpackedCleanlyByUnzip) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
    };
    const std::vector<Case> cases = {
        {"files and sub-folders", {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}, {}},
        {"an empty sub-folder beside a file", {"a.txt"}, {"empty"}},
        {"only an empty sub-folder", {}, {"empty"}},
        {"nothing at all", {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own tag (batch1 to batch4), so its source, archive and unpacked
        // folders never overlap with those of another case.
        const std::string tag = "batch" + std::to_string(++n);
        const fs::path source = sandbox.path("in/" + tag);
        fs::create_directories(source);
        for (const auto& f : c.files) sandbox.write_file("in/" + tag + "/" + f, "rows of " + f + "\n");
        for (const auto& d : c.folders) fs::create_directories(source / d);

        Job job = local_job(source.string(), p("out/" + tag + ".zip"));
        job.compression = "";
        const auto result = execute_job(job, queue, std::nullopt, options());
        ASSERT_TRUE(result) << result.error();
        const fs::path archive = sandbox.path("out/" + tag + ".zip");
        // `unzip -t` checks every entry of the archive without writing anything, and exits 0 only
        // when it finds no error.
        EXPECT_EQ(status_of("unzip -t " + quoted(archive)), 0) << "unzip -t";
        const fs::path by_unzip = sandbox.path("by-unzip/" + tag);
        fs::create_directories(by_unzip.parent_path());
        // Unpacks into by-unzip/<tag>, so the result can be compared with the source independently
        // of the agent's own copy.
        EXPECT_EQ(status_of("unzip " + quoted(archive) + " -d " + quoted(by_unzip)), 0) << "unzip";
        EXPECT_EQ(zip_road_tree(by_unzip), zip_road_tree(source)) << "unzip's tree";
        // After the job, the agent's own unpacked copy is expected at out/<tag>, beside the
        // archive, and must match the source tree too.
        EXPECT_EQ(zip_road_tree(sandbox.path("out/" + tag)), zip_road_tree(source)) << "the agent's tree";
    }
}

}  // namespace
}  // namespace kestrin::jobs
