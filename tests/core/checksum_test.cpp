/*
 * Checks the file checksum and size helpers against a table of expected digests, a random
 * multi-megabyte file and paths that cannot be hashed. Each test works in a fresh sandbox folder
 * from SandboxTest. Digests are compared as lowercase hex strings and errors by their exact
 * message text.
 */
#include "core/checksum.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "fixtures/sandbox.hpp"

using kestrin::core::calculate_file_checksum;
using kestrin::core::local_file_size;
using kestrin::core::ProtocolError;
using kestrin::core::Sha256;

class Checksum : public kestrin::testing::SandboxTest {};

TEST_F(Checksum, KnownDigests) {
    struct Case {
        std::string content;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        // Both cases write the same name "f", so the second digest is right only if the file's new
        // content is what gets hashed.
        const auto p = sandbox.write_file("f", c.content);
        EXPECT_EQ(calculate_file_checksum(p.string()), c.digest);
        // The streaming hasher is checked against the same table, so file hashing and in-memory
        // hashing must agree.
        Sha256 sha;
        sha.update(c.content);
        EXPECT_EQ(sha.hex_digest(), c.digest);
    }
}

TEST_F(Checksum, LargeFileMatchesAndSizeIsReported) {
    // 3 * 1024 * 1024 + 17 = 3145745 bytes. The expected digest comes from the fixture's own
    // hasher, independent of calculate_file_checksum.
    const auto p = kestrin::testing::write_random_file(sandbox.path("big"), 3 * 1024 * 1024 + 17);
    EXPECT_EQ(calculate_file_checksum(p.string()), kestrin::testing::sha256_file(p));
    EXPECT_EQ(local_file_size(p.string()), 3u * 1024 * 1024 + 17);
}

TEST_F(Checksum, MissingPathAndFolder) {
    const std::string missing = sandbox.path("nope/x").string();
    const auto r = calculate_file_checksum(missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Source file not found: " + missing);
    // A missing file reports size 0 rather than an error.
    EXPECT_EQ(local_file_size(missing), 0u);

    const auto dir = calculate_file_checksum(sandbox.root().string());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().message(), "IO error: Is a directory (os error 21)");
}

TEST_F(Checksum, DevicesAndFifosAreNeverRead) {
    // /dev/zero never ends and a FIFO without a writer never answers: both would
    // hold a dashboard job's checksum for ever.
    const auto fifo = sandbox.path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo.string()}) {
        // The checksum runs on its own thread so a blocking read is bounded by the 60-second wait
        // instead of hanging the whole run.
        auto sum = std::async(std::launch::async, [&] { return calculate_file_checksum(path); });
        if (sum.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the checksum reads " << path;
            // Briefly opening the FIFO as a non-blocking writer lets a reader stuck in open
            // return, so the get() below can finish and report the failure.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0) ::close(w);
        }
        const auto r = sum.get();
        ASSERT_FALSE(r.has_value()) << path;
        // Each of the three paths must fail with the same "not a regular file" message naming that
        // path.
        EXPECT_EQ(r.error().message(), "IO error: " + path + " is not a regular file");
    }
}
