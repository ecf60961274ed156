// Job runs given hostile paths: a destination that is a FIFO or a device, a path
// that a NUL would cut short, and paths whose words read like a temporary failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"
#include "platform/unique_fd.hpp"
#include "platform/uuid.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using testing::local_job;
using testing::RecordingSleeper;

class ExecutorPaths : public testing::ExecutorSandbox {
  protected:
    Job retried_job(std::string source, std::string destination, const std::string& compression) const {
        Job job = local_job(std::move(source), std::move(destination));
        job.compression = compression;
        job.max_retries = 3;
        job.retry_backoff_ms = 1000;
        return job;
    }
};

TEST_F(ExecutorPaths, ADestinationThatIsNotARegularFileFailsAtOnceAndForGood) {
    sandbox.write_file("in/report.csv", "a,b\n1,2\n");
    fs::create_directories(p("out"));
    ASSERT_EQ(::mkfifo(p("out/lonely.csv").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(p("out/read.csv").c_str(), 0644), 0);
    const platform::UniqueFd reader(::open(p("out/read.csv").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    struct Case {
        const char* name;
        std::string destination;
        std::string compression;  // "" as read back from agent.db: packing wanted
    } cases[] = {
        {"a FIFO nobody reads", p("out/lonely.csv"), "none"},
        {"a FIFO nobody reads, packed", p("out/lonely.csv"), ""},
        {"a FIFO with a reader", p("out/read.csv"), "none"},
        {"a device", "/dev/null", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job job = retried_job(p("in/report.csv"), c.destination, c.compression);
        // A second run of the same job meets no transfer left running by the first.
        for (int run = 0; run < 2; ++run) {
            const auto result = execute_job(job, queue, std::nullopt, options());
            ASSERT_FALSE(result.has_value()) << "reported as done";
            EXPECT_EQ(result.error(),
                      "Transfer failed: IO error: " + c.destination + " is not a regular file");
        }
        EXPECT_TRUE(sleeper.waits().empty()) << "a lasting error is not retried";
        EXPECT_FALSE(queue.get_transfer(*platform::Uuid::parse(job.id))) << "moved to dead letter";
    }
    EXPECT_TRUE(fs::is_fifo(p("out/lonely.csv")));
    char byte = 0;
    EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO";
    EXPECT_FALSE(fs::exists(p("in/report.csv.zip"))) << "the packed archive is removed";
}

TEST_F(ExecutorPaths, APathHoldingANulIsRefusedAndNothingIsWritten) {
    sandbox.write_file("in/real.jpg", "picture");
    const std::string nul(1, '\0');
    struct Case {
        std::string source;
        std::string destination;
        std::string error;
    } cases[] = {
        {p("in/real.jpg") + nul + "/etc/shadow", p("out/out.jpg") + nul + ".txt",
         "Transfer failed: Transfer failed: Source path must not contain NUL"},
        {p("in/real.jpg") + nul + "/etc/shadow", p("out/out.jpg"),
         "Transfer failed: Transfer failed: Source path must not contain NUL"},
        {p("in/real.jpg"), p("out/out.jpg") + nul + ".txt",
         "Transfer failed: Destination path invalid: path must not contain NUL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        for (const char* protocol : {"local", "sftp", "ftp"}) {
            SCOPED_TRACE(protocol);
            Job job = retried_job(c.source, c.destination, "none");
            job.protocol = protocol;
            job.host = "127.0.0.1";
            job.port = 9;  // nothing is ever sent there
            job.username = "drop";
            job.password = "pw";
            const auto result = execute_job(job, queue, std::nullopt, options());
            ASSERT_FALSE(result.has_value()) << "reported as done";
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(queue.get_transfer(*platform::Uuid::parse(job.id))) << "no transfer was queued";
        }
    }
    EXPECT_TRUE(sleeper.waits().empty()) << "a refused path is not retried";
    EXPECT_FALSE(fs::exists(p("out"))) << "nothing is written";
}

TEST_F(ExecutorPaths, WordsInAPathNeverMakeAFailureTemporary) {
    sandbox.write_file("network-share-503/report.csv", "a,b\n");
    fs::create_directories(p("network-share-503/folder.csv"));
    const std::string missing = p("network-share-503/temporary-report.jpg");
    struct Case {
        std::string source;
        std::string destination;
        std::string error;
    } cases[] = {
        {missing, p("out/temporary-report.jpg"), "Transfer failed: Source file not found: " + missing},
        {p("network-share-503/report.csv"), p("network-share-503/report.csv"),
         "Transfer failed: Destination path invalid: " + p("network-share-503/report.csv") +
             " is the source file itself"},
        {p("network-share-503/report.csv"), p("network-share-503/folder.csv"),
         "Transfer failed: IO error: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const auto result =
            execute_job(retried_job(c.source, c.destination, "none"), queue, std::nullopt, options());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(sleeper.waits().empty()) << "retried because of the path's words";
    }
    EXPECT_EQ(logs.count("failed with transient error"), 0U);
}

// A link planted as the destination's last component is not written through: the run fails at
// once and for good and names it, and the file behind the link keeps what it held. A folder on
// the way to the destination may still be a link.
TEST_F(ExecutorPaths, ALinkAsTheDestinationIsRefusedAndNamedAFolderLinkOnTheWayIsFollowed) {
    sandbox.write_file("in/report.csv", "a,b\n1,2\n");
    sandbox.write_file("in/dir/a.csv", "a\n");
    sandbox.write_file("in/dir/b.csv", "b\n");
    const std::string precious = "someone else's\n";
    struct Case {
        const char* name;
        std::string source;
        std::string destination;  // made a link to elsewhere/precious.txt
        std::string compression;  // "" as read back from agent.db: packing wanted
    };
    const std::vector<Case> cases = {
        {"a local copy", p("in/report.csv"), p("out/copy/report.csv"), "none"},
        {"a packed file", p("in/report.csv"), p("out/packed/report.csv"), ""},
        {"a packed folder's archive", p("in/dir"), p("out/folder/dir.zip"), ""},
        {"a dangling link", p("in/report.csv"), p("out/dangling/report.csv"), "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path behind = sandbox.write_file(std::string("elsewhere/") + c.name + ".txt", precious);
        fs::create_directories(fs::path(c.destination).parent_path());
        if (std::string(c.name) == "a dangling link") {
            fs::create_symlink(sandbox.path("elsewhere/none.txt"), c.destination);
        } else {
            fs::create_symlink(behind, c.destination);
        }
        const Job job = retried_job(c.source, c.destination, c.compression);
        const auto result = execute_job(job, queue, std::nullopt, options());
        ASSERT_FALSE(result.has_value()) << "written through the link";
        EXPECT_EQ(result.error(),
                  "Transfer failed: Destination path invalid: " + c.destination + " is a symbolic link");
        EXPECT_TRUE(sleeper.waits().empty()) << "a lasting error is not retried";
        EXPECT_EQ(read_file(behind), precious);
        EXPECT_FALSE(fs::exists(sandbox.path("elsewhere/none.txt")));
        EXPECT_TRUE(fs::is_symlink(c.destination));
    }
    for (const auto& e : fs::directory_iterator(sandbox.path("in"))) {
        EXPECT_EQ(e.path().filename().string().find(".kestrin-"), std::string::npos) << e.path();
    }

    fs::create_directories(sandbox.path("real/plain"));
    fs::create_directories(sandbox.path("real/packed"));
    fs::create_directory_symlink(sandbox.path("real"), sandbox.path("via"));
    const auto copied = execute_job(retried_job(p("in/report.csv"), p("via/plain/report.csv"), "none"), queue,
                                    std::nullopt, options());
    ASSERT_TRUE(copied) << copied.error();
    EXPECT_EQ(read_file(sandbox.path("real/plain/report.csv")), "a,b\n1,2\n");
    const auto packed =
        execute_job(retried_job(p("in/dir"), p("via/packed/dir.zip"), ""), queue, std::nullopt, options());
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(read_file(sandbox.path("real/packed/dir/a.csv")), "a\n");
}

// The server's answer decides, not the remote path the agent wrote around it.
class ExecutorRemotePaths : public testing::SftpRunSandbox {
  protected:
    Job sftp_job(std::string source, std::string destination) const {
        Job job = local_job(std::move(source), std::move(destination));
        job.compression = "none";
        testing::aim_at_sftp(job, server);
        job.max_retries = 3;
        job.retry_backoff_ms = 1000;
        return job;
    }
};

TEST_F(ExecutorRemotePaths, ARefusalOfTheServerIsLastingWhateverThePathSays) {
    const auto source = sandbox.write_file("report.csv", "a,b\n");
    const std::string remote = "network-share-503/temporary/report.csv";  // no such folder there
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    const auto result = execute_job(sftp_job(source.string(), remote), queue, std::nullopt, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Transfer failed: Transfer failed: Failed to create remote file '" + remote +
                                  "': [SFTP(2)] no such file");
    EXPECT_TRUE(sleeper.waits().empty()) << "retried because of the path's words";
}

TEST_F(ExecutorRemotePaths, ADownloadToALinkIsRefusedAndNamed) {
    const std::string remote = "kestrin-remote-linked.csv";
    server.write_remote_file(remote, "a,b\n");
    const auto behind = sandbox.write_file("elsewhere/precious.txt", "someone else's\n");
    fs::create_directories(sandbox.path("out"));
    const std::string link = sandbox.path("out/pulled.csv").string();
    fs::create_symlink(behind, link);
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    const auto result = execute_job(sftp_job(remote, link), queue, std::nullopt, options);
    ASSERT_FALSE(result.has_value()) << "written through the link";
    EXPECT_EQ(result.error(), "Transfer failed: Destination path invalid: " + link + " is a symbolic link");
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_EQ(read_file(behind), "someone else's\n");
}

TEST_F(ExecutorRemotePaths, ADownloadIntoAFifoFailsAtOnceAndForGood) {
    const std::string remote = "kestrin-remote-pulled.csv";
    server.write_remote_file(remote, "a,b\n");
    fs::create_directories(sandbox.path("out"));
    const std::string fifo = sandbox.path("out/pulled.csv").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ExecutorOptions options;
    options.sleep = sleeper.fn();
    const auto result = execute_job(sftp_job(remote, fifo), queue, std::nullopt, options);
    ASSERT_FALSE(result.has_value()) << "reported as done";
    EXPECT_EQ(result.error(), "Transfer failed: IO error: " + fifo + " is not a regular file");
    EXPECT_TRUE(sleeper.waits().empty());
    EXPECT_TRUE(fs::is_fifo(fifo));
}

}  // namespace
}  // namespace kestrin::jobs
