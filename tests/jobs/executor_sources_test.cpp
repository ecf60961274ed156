// What a job run reads as its source: only regular files, and for a job made to
// run once (a trigger's firing) only the file itself, never a link put in its place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "jobs/cron.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;
using testing::RecordingSleeper;
using namespace std::chrono_literals;

// The sandbox fixture supplies the queue, the recording sleeper, options() and p() for paths
// inside the sandbox.
class ExecutorSources : public testing::ExecutorSandbox {};

// A schedule for the exact current second, floored to whole seconds, is what makes these jobs run
// once.
std::string once_now() {
    return exact_time_expression(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask keeps permission, setuid, setgid and sticky bits and drops the file-type bits.
    // EXPECT_EQ is used so a failed stat is reported without ending the test.
    return st.st_mode & 07777;
}

TEST_F(ExecutorSources, AJobRunOnceCopiesOnlyTheFileThatWasThere) {
    sandbox.write_file("root-only/secret", "the secret");
    ASSERT_EQ(::chmod(p("root-only/secret").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string schedule;
        std::string compression;  // "" as read back from agent.db: packing wanted
        bool copies_the_link;
    } cases[] = {
        {"once, packing wanted", once_now(), "", false},
        {"once, no packing", once_now(), "none", false},
        {"every minute, no packing", "0 * * * * *", "none", true},
    };
    // Each case puts a symbolic link to the private file where its source should be. Run-once jobs
    // must refuse it, whether or not packing is wanted; the recurring job follows it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = p(std::string("in/") + c.name + ".csv");
        fs::create_directories(p("in"));
        fs::create_symlink(p("root-only/secret"), source);  // swapped in before the run
        const std::string destination = p(std::string("out/") + c.name + ".csv");
        Job job = local_job(source, destination);
        job.schedule = c.schedule;
        job.compression = c.compression;

        const auto result = execute_job(job, queue, std::nullopt, options());
        // The recurring job copies what the link points to, and the copy keeps mode 0600.
        if (c.copies_the_link) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(read_file(destination), "the secret");
            EXPECT_EQ(mode_of(destination), 0600u) << "a private file stays private where it lands";
        } else {
            // Refusing the link is a permanent error. Nothing is waited for, written or packed,
            // and a .zip beside the source would be the packed archive.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(),
                      "Transfer failed: IO error: " + source + " is reached through a symbolic link");
            EXPECT_TRUE(sleeper.waits().empty()) << "not retried";
            EXPECT_FALSE(fs::exists(destination));
            EXPECT_FALSE(fs::exists(fs::path(source).replace_extension(".zip"))) << "nothing packed";
        }
    }
}

TEST_F(ExecutorSources, AJobRunOnceUploadsOnlyTheFileThatWasThere) {
    // The upload handlers open the source before they connect: no server is needed
    // to see the link refused.
    sandbox.write_file("root-only/secret", "the secret");
    fs::create_directories(p("in"));
    const std::string source = p("in/swapped.csv");
    fs::create_symlink(p("root-only/secret"), source);
    for (const char* protocol : {"sftp", "ftp", "ftps"}) {
        SCOPED_TRACE(protocol);
        Job job = local_job(source, "/upload/swapped.csv");
        job.protocol = protocol;
        job.host = "127.0.0.1";
        job.port = 9;
        job.username = "drop";
        job.password = "pw";
        // A run-once schedule is what makes the upload handlers refuse the link.
        job.schedule = once_now();
        const auto result = execute_job(job, queue, std::nullopt, options());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(),
                  "Transfer failed: IO error: " + source + " is reached through a symbolic link");
    }
    // The sleeper is not cleared between protocols, so this shows that none of the three runs
    // waited.
    EXPECT_TRUE(sleeper.waits().empty()) << "not retried";
}

TEST_F(ExecutorSources, ASourceThatIsNotARegularFileFailsAtOnce) {
    // A FIFO, and /dev/null (a character device), are sources that are not regular files; with no
    // writer, opening the FIFO for reading blocks.
    ASSERT_EQ(::mkfifo(p("pipe.csv").c_str(), 0644), 0);
    struct Case {
        std::string source;
        std::string compression;
    } cases[] = {{p("pipe.csv"), ""}, {p("pipe.csv"), "none"}, {"/dev/null", "none"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " / " + c.compression);
        Job job = local_job(c.source, p("out/copy.csv"));
        job.compression = c.compression;
        // The run happens on its own thread, so a run that blocks on its source is caught by the
        // 60 s timeout instead of hanging the test.
        auto run =
            std::async(std::launch::async, [&] { return execute_job(job, queue, std::nullopt, options()); });
        if (run.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the run waits on its source";
            // Opening the FIFO's write end releases a reader blocked in open, so run.get() below
            // can return.
            const int w = ::open(p("pipe.csv").c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        const auto result = run.get();
        ASSERT_FALSE(result.has_value()) << "reported as done";
        EXPECT_EQ(result.error(), "Transfer failed: IO error: " + c.source + " is not a regular file");
        EXPECT_TRUE(sleeper.waits().empty()) << "a permanent error is not retried";
        // This covers the case with packing wanted: no archive may be made from the FIFO.
        EXPECT_FALSE(fs::exists(p("pipe.zip"))) << "no archive of a FIFO";
        EXPECT_FALSE(fs::exists(p("out/copy.csv")));
    }
}

}  // namespace
}  // namespace kestrin::jobs
