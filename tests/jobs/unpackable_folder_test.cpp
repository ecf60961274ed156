// Folder jobs whose archive cannot be written beside the source are packed in a
// private folder of the agent's in its data folder, removed on every way out; a folder
// that cannot be packed at all fails with the packing's own error.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/own_files.hpp"
#include "jobs/archive_records.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;

std::map<std::string, std::string> unpackable_tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = read_file(e.path());
    }
    return out;
}

// The data folder holds nothing but the folder of the packing records, and that empty.
bool holds_only_empty_records(const fs::path& data) {
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().filename() != kArchiveRecordsFolder || !fs::is_empty(entry.path())) return false;
    }
    return true;
}

class UnpackableFolder : public testing::DataFolderSandbox {};

TEST_F(UnpackableFolder, AnArchiveWhoseNameIsTooLongBesideTheSourceIsWrittenInThePrivateFolder) {
    const std::string name(255, 'n');
    sandbox.write_file("in/" + name + "/a.txt", "first rows\n");
    sandbox.write_file("in/" + name + "/sub/b.txt", "second rows\n");
    const fs::path source = sandbox.path("in/" + name);
    std::optional<std::string> sent;
    auto script = std::make_shared<testing::Script>();
    script->on_copy = [&] { sent = script->calls().back().source; };
    ExecutorOptions o = own_options();
    o.wrap_handler = testing::wrap_with(script);
    Job job = local_job(source.string(), p("out/batch.zip"));
    job.compression = "";
    const auto result = execute_job(job, queue, std::nullopt, o);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(sent);
    EXPECT_EQ(fs::path(*sent).parent_path().parent_path(), sandbox.path("data")) << *sent;
    EXPECT_EQ(unpackable_tree(sandbox.path("out/batch")), unpackable_tree(source));
    EXPECT_TRUE(holds_only_empty_records(sandbox.path("data")))
        << "the private folder and its record are removed";
    EXPECT_EQ(std::distance(fs::directory_iterator(sandbox.path("in")), fs::directory_iterator()), 1)
        << "nothing beside the source";
}

TEST_F(UnpackableFolder, AFolderThatCannotBePackedFailsWithThePackingsOwnError) {
    // Two names that differ only in bytes that are not UTF-8 read as one name in the archive.
    sandbox.write_file(std::string("in/batch/r\xff.txt"), "one");
    sandbox.write_file(std::string("in/batch/r\xfe.txt"), "two");
    Job job = local_job(p("in/batch"), p("out/batch.zip"));
    job.compression = "";
    job.max_retries = 2;
    const auto result = execute_job(job, queue, std::nullopt, own_options());
    ASSERT_FALSE(result) << "reported as done";
    EXPECT_EQ(result.error(), "Transfer failed: ZIP error: File already exists");
    EXPECT_TRUE(sleeper.waits().empty()) << "fails the same way every time";
    EXPECT_FALSE(fs::exists(p("out"))) << "nothing was sent";
    EXPECT_TRUE(holds_only_empty_records(sandbox.path("data")));
}

}  // namespace
}  // namespace kestrin::jobs
