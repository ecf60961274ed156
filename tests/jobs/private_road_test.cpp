// A private file stays private on every road: an archive is no more readable than the
// most private thing in it, an existing destination is narrowed to its source's bits,
// and a new remote file gets the source's bits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/sshd_server.hpp"
#include "jobs/executor.hpp"
#include "jobs/executor_support.hpp"

namespace kestrin::jobs {
namespace {

namespace fs = std::filesystem;
using testing::local_job;

// Builds `rows` lines that differ only in their row number, so `private_text(2)` gives "row,0,a
// text that compresses well\n" followed by the same line for row 1; the repetition makes the text
// compress well.
std::string private_text(int rows) {
    std::string s;
    for (int i = 0; i < rows; ++i) s += "row," + std::to_string(i) + ",a text that compresses well\n";
    return s;
}

// Returns the permission bits of `p`, setuid, setgid and sticky included, by masking `st_mode`
// with 07777. A failed `stat` records a test failure but does not stop the test, and the zeroed
// struct then yields 0.
unsigned private_mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class PrivateRoad : public testing::ExecutorSandbox {};

// The folder is opened to 0755 and notes.txt keeps the sandbox's default mode, which the last
// check expects to be 0644. This leaves keys.txt at 0600 as the only private thing, so both the
// temporary archive and the delivered one must take its bits.
TEST_F(PrivateRoad, AFolderHoldingAPrivateFileIsPackedIntoAPrivateArchive) {
    sandbox.write_file("vault/notes.txt", private_text(100));
    const fs::path keys = sandbox.write_file("vault/keys.txt", private_text(10));
    fs::permissions(keys, fs::perms(0600));
    fs::permissions(sandbox.path("vault"), fs::perms(0755));
    auto script = std::make_shared<testing::Script>();
    // Stays empty unless the copy hook runs, so the first check also fails when no copy happened.
    std::optional<unsigned> beside_source;
    // At copy time the last recorded call's source is the archive lying beside the source folder,
    // so its mode is read while the run still lasts.
    script->on_copy = [&] { beside_source = private_mode(script->calls().back().source); };
    ExecutorOptions watched = options();
    watched.wrap_handler = testing::wrap_with(script);
    Job job = local_job(p("vault"), p("out/vault.zip"));
    // An empty compression text, unlike "none", leaves packing to the executor, which packs this
    // folder into the .zip destination.
    job.compression = "";
    const auto result = execute_job(job, queue, std::nullopt, watched);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(beside_source, 0600u) << "the archive beside the source while the run lasts";
    EXPECT_EQ(private_mode(p("out/vault.zip")), 0600u) << "the archive at the destination";
    // The members unpacked under out/vault each keep their own mode.
    EXPECT_EQ(private_mode(p("out/vault/keys.txt")), 0600u);
    EXPECT_EQ(private_mode(p("out/vault/notes.txt")), 0644u);
}

// The expected mode is the bitwise AND of both modes. For example, 0750 & 0664 gives 0640: the
// owner keeps rw, the group keeps r, and the executable bit goes.
TEST_F(PrivateRoad, AnExistingDestinationIsNarrowedToItsSourceNeverWidened) {
    struct Case {
        const char* name;
        std::string compression;
        unsigned source_mode;
        unsigned destination_mode;
        unsigned expected;
    };
    const std::vector<Case> cases = {
        {"plain, private over readable", "none", 0600, 0644, 0600},
        {"packed, private over readable", "", 0600, 0644, 0600},
        {"plain, readable over private", "none", 0644, 0600, 0600},
        {"plain, executable source", "none", 0750, 0664, 0640},
    };
    // The counter gives each case its own in/<n> and out/<n> folders, so no case reads another
    // case's files.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const fs::path source = sandbox.write_file("in/" + tag + "/secret.csv", private_text(200));
        fs::permissions(source, fs::perms(c.source_mode));
        const fs::path destination =
            sandbox.write_file("out/" + tag + "/secret.csv", "an older, readable copy");
        fs::permissions(destination, fs::perms(c.destination_mode));
        Job job = local_job(source.string(), destination.string());
        job.compression = c.compression;
        const auto result = execute_job(job, queue, std::nullopt, options());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(private_mode(destination), c.expected);
    }
}

class PrivateRoadSftp : public testing::SftpRunSandbox {};

TEST_F(PrivateRoadSftp, ANewRemoteFileGetsTheSourcesBits) {
    // The mode is part of the file name, so each run writes its own remote file.
    for (const unsigned mode : {0600u, 0640u, 0700u}) {
        SCOPED_TRACE(mode);
        const std::string name = "kestrin-private-" + std::to_string(mode) + ".txt";
        const fs::path source = sandbox.write_file("in/" + name, "a secret");
        fs::permissions(source, fs::perms(mode));
        // The destination is a bare name, and `aim_at_sftp` points the job at the fixture's
        // server, so the file arrives under `server.remote_dir()`.
        Job job = local_job(source.string(), name);
        job.compression = "none";
        testing::aim_at_sftp(job, server);
        ExecutorOptions options;
        options.sleep = sleeper.fn();
        const auto result = execute_job(job, queue, std::nullopt, options);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(private_mode(server.remote_dir() / name), mode);
    }
}

}  // namespace
}  // namespace kestrin::jobs
