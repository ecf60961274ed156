// A source that changes while it is packed is never sent torn: the attempt fails as
// one worth retrying, and the next attempt packs what the file holds then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;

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
        logs.clear();
        const std::string tag = std::to_string(++n);
        const fs::path file = sandbox.write_file("in/" + tag + "/big/report.csv", torn_text(20000));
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
            std::ofstream(file, std::ios::binary | std::ios::trunc) << torn_text(20000);
            Job job = local_job(source.string(), destination);
            job.compression = "";
            job.max_retries = retries;
            const auto result = execute_job_with_kind(job, queue, std::nullopt, o);
            if (retries == 0) {
                ASSERT_FALSE(result) << "a torn archive was reported completed";
                EXPECT_EQ(result.error().message,
                          "Transfer failed: File changed while it was packed: " + file.string());
                EXPECT_EQ(result.error().kind, FailureKind::retryable);
                EXPECT_FALSE(fs::exists(destination)) << "nothing was sent";
                continue;
            }
            ASSERT_TRUE(result) << result.error().message;
            const fs::path unpacked = c.folder ? sandbox.path("out/" + tag + "/big/report.csv")
                                               : sandbox.path("out/" + tag + "/report/report.csv");
            EXPECT_EQ(read_file(unpacked), after) << "the file as it was at the second attempt";
        }
        EXPECT_EQ(logs.count("attempt 1 failed with transient error: File changed while it was packed"), 1U);
        for (const auto& e : fs::directory_iterator(source.parent_path())) {
            EXPECT_EQ(e.path().filename().string().find(".kestrin-"), std::string::npos) << e.path();
        }
    }
}

}  // namespace
}  // namespace kestrin::jobs
