// The SFTP handler's transfers against a real sshd on loopback: uploads and downloads
// with each way of logging in, resume from a checkpoint, sizes and checksums, pacing,
// and one handler shared by concurrent transfers.
#include "core/protocols/sftp_handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/protocols/progress_reports.hpp"
#include "core/protocols/sftp_handler_fixture.hpp"
#include "core/throttle.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/loopback_listener.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"

namespace fs = std::filesystem;
using kestrin::core::BandwidthThrottle;
using kestrin::core::protocols::SftpHandler;
using kestrin::testing::Listener;
using kestrin::testing::LogCapture;
using kestrin::testing::read_file;
using kestrin::testing::sha256_file;
using kestrin::testing::write_random_file;
using namespace kestrin::core::protocols::sftp_testing;
using namespace std::chrono_literals;

namespace {

// --- uploads ---------------------------------------------------------------------

TEST_F(SftpHandlerTest, UploadStreamsChunksReportsEachAndStoresTheExactBytes) {
    struct Case {
        std::uint64_t size;
    };
    // Empty, the 20,000 bytes of three chunks, and more than several I/O buffers.
    for (const Case c : {Case{0}, Case{20'000}, Case{3 * SftpHandler::kIoBufferSize + 5}}) {
        // With 8192-byte chunks, 0 bytes makes no progress call and 20,000 bytes make three:
        // (8192, 20000), (16384, 20000), (20000, 20000).
        SCOPED_TRACE(c.size);
        const auto src = write_random_file(sandbox.path("src-" + std::to_string(c.size)), c.size, 7);
        const std::string name = "up-" + std::to_string(c.size);
        // A longer file already under that name is truncated, not partly overwritten.
        server().write_remote_file(remote(name), std::string(50'000, 'x'));
        Reports reports;
        // The throttle is null and the stop token is default, so nothing paces the copy or ends it
        // early.
        const auto result = handler().transfer(src.string(), remote(name), reports.callback(), nullptr, {});
        ASSERT_TRUE(result) << message_of(result);
        EXPECT_EQ(reports.calls, chunk_calls(0, c.size));
        // Checked against the 50,000-byte file written just above, this catches a copy that
        // overwrote only its start.
        EXPECT_EQ(fs::file_size(local_of(name)), c.size);
        EXPECT_EQ(sha256_file(local_of(name)), sha256_file(src));
    }
    // A new remote file gets the source's bits (less the server's umask, which it has from us).
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // umask can only be read by setting it, so the lines above set 022 and restore the old value
    // at once. With a mask of 022 the expected mode stays 0640; with 077 it becomes 0600.
    const auto fresh = write_random_file(sandbox.path("fresh"), 20'000, 3);
    fs::permissions(fresh, fs::perms(0640));
    ASSERT_TRUE(handler().transfer(fresh.string(), remote("fresh"), {}, nullptr, {}));
    // Masking with perms::all keeps only the nine permission bits before the compare.
    EXPECT_EQ(static_cast<mode_t>(fs::status(local_of("fresh")).permissions() & fs::perms::all),
              0640 & ~mask);
}

TEST_F(SftpHandlerTest, UploadAndDownloadWithEveryAuthenticationMethod) {
    for (const auto& [auth, name] :
         {std::pair{Auth::Key, "key"}, std::pair{Auth::PassphraseKey, "passphrase-key"},
          std::pair{Auth::Password, "password"}}) {
        SCOPED_TRACE(name);
        // A missing password skips only this method. GTEST_SKIP would end the whole test, so the
        // skip is printed and the loop goes on to the other methods.
        if (auth == Auth::Password && !server().password()) {
            std::cout << "[  SKIPPED ] password login: " << server().password_unavailable_reason() << "\n";
            continue;
        }
        LogCapture logs;
        const auto src = write_random_file(sandbox.path(std::string("src-") + name), 20'000, 11);
        const std::string dst = remote(std::string("auth-") + name);
        Reports reports;
        auto up = handler(auth).transfer(src.string(), dst, reports.callback(), nullptr, {});
        ASSERT_TRUE(up) << message_of(up);
        EXPECT_EQ(reports.calls, chunk_calls(0, 20'000));
        EXPECT_EQ(sha256_file(local_of(std::string("auth-") + name)), sha256_file(src));

        // A source that is not a local file is a path on the server: a download.
        const auto back = sandbox.path(std::string("back-") + name);
        Reports none;
        auto down = handler(auth).transfer(dst, back.string(), none.callback(), nullptr, {});
        ASSERT_TRUE(down) << message_of(down);
        EXPECT_EQ(sha256_file(back), sha256_file(src));
        // A download makes no progress call.
        EXPECT_TRUE(none.calls.empty());
        // Exactly one INFO line on this target covers both copies, so the upload writes none
        // there. The pull's line gives 20000 both as bytes copied and as remote size.
        EXPECT_EQ(logs.messages("kestrin_agent::core::protocols::sftp", "INFO"),
                  std::vector<std::string>{"SFTP pull completed: 20000 bytes (remote size: 20000)"});

        // Every captured line, of any target and level, is searched for the secrets, for each way
        // of logging in.
        for (const auto& line : logs.lines()) {
            // The password is optional, so it is searched for only when the server has one.
            if (server().password()) {
                EXPECT_EQ(line.message.find(*server().password()), std::string::npos);
            }
            EXPECT_EQ(line.message.find(server().passphrase()), std::string::npos);
        }
    }
}

TEST_F(SftpHandlerTest, LargeDownloadStreamsToTheLocalFile) {
    const auto src = write_random_file(sandbox.path("big"), 5 * SftpHandler::kIoBufferSize + 77, 5);
    // The file is placed straight in the server's folder, so the download does not depend on an
    // upload working.
    fs::copy_file(src, local_of("big"));
    const auto back = sandbox.path("big-back");
    // An existing local file is truncated.
    sandbox.write_file("big-back", std::string(9 * SftpHandler::kIoBufferSize, 'z'));
    LogCapture logs;
    const auto r = handler().transfer(remote("big"), back.string(), {}, nullptr, {});
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(sha256_file(back), sha256_file(src));
    // 5,242,957 is 5 × 1,048,576 + 77, the size written above.
    EXPECT_TRUE(logs.contains("SFTP pull completed: 5242957 bytes (remote size: 5242957)"));
}

// --- resume ------------------------------------------------------------------------

TEST_F(SftpHandlerTest, ResumeWritesFromTheCheckpointOnward) {
    const auto src = write_random_file(sandbox.path("src"), 20'000, 21);
    const std::string content = read_file(src);
    // The remote copy's first chunk differs from the source: a resume that rewrote
    // from 0 would be caught.
    const std::string head(8192, 'M');
    server().write_remote_file(remote("resume"), head);
    Reports reports;
    const auto r = handler().transfer_from_checkpoint(src.string(), remote("resume"), reports.callback(),
                                                      nullptr, 8192, {});
    ASSERT_TRUE(r) << message_of(r);
    EXPECT_EQ(reports.calls, (Calls{{16384, 20000}, {20000, 20000}}));
    // The unchanged 'M' head shows that nothing before the offset was written.
    EXPECT_EQ(read_file(local_of("resume")), head + content.substr(8192));

    // A remote copy longer than the source loses its old tail.
    server().write_remote_file(remote("resume-long"), head + std::string(30'000, 'T'));
    ASSERT_TRUE(
        handler().transfer_from_checkpoint(src.string(), remote("resume-long"), {}, nullptr, 8192, {}));
    // The 38,192-byte remote file ends at 20,000 bytes, with no 'T' left.
    EXPECT_EQ(read_file(local_of("resume-long")), head + content.substr(8192));

    // Offset 0 is a fresh upload that creates the file.
    Reports from_zero;
    ASSERT_TRUE(handler().transfer_from_checkpoint(src.string(), remote("resume-new"), from_zero.callback(),
                                                   nullptr, 0, {}));
    EXPECT_EQ(from_zero.calls, chunk_calls(0, 20'000));
    EXPECT_EQ(read_file(local_of("resume-new")), content);

    // Offset at the end: the remote file is checked and left as it is.
    server().write_remote_file(remote("resume-end"), content);
    Reports at_end;
    ASSERT_TRUE(handler().transfer_from_checkpoint(src.string(), remote("resume-end"), at_end.callback(),
                                                   nullptr, 20'000, {}));
    // An offset equal to the size leaves no bytes to send, so no progress call is made.
    EXPECT_TRUE(at_end.calls.empty());
    EXPECT_EQ(read_file(local_of("resume-end")), content);
}

TEST_F(SftpHandlerTest, ResumeFailures) {
    const auto src = write_random_file(sandbox.path("src"), 20'000, 21);
    // 4096 bytes on the server, fewer than the 8192 the resume would keep.
    server().write_remote_file(remote("short"), std::string(4096, 'S'));
    Reports reports;
    EXPECT_EQ(message_of(handler().transfer_from_checkpoint(src.string(), remote("short"), reports.callback(),
                                                            nullptr, 8192, {})),
              "Transfer failed: Remote file size 4096 is less than checkpoint offset 8192");
    // The refused resume leaves the short remote file unchanged and reports no progress.
    EXPECT_EQ(read_file(local_of("short")), std::string(4096, 'S'));
    EXPECT_TRUE(reports.calls.empty());

    EXPECT_EQ(
        message_of(
            handler().transfer_from_checkpoint(src.string(), remote("missing"), {}, nullptr, 8192, {})),
        "Transfer failed: Failed to open remote file '" + remote("missing") + "': [SFTP(2)] no such file");
    // The failed open leaves no file created behind it.
    EXPECT_FALSE(fs::exists(local_of("missing")));

    // These fail before any connection is made.
    Listener listener;
    // Aimed at a listener, whose was_connected at the end shows that neither call below reached
    // the network.
    auto h = handler_at(listener.port());
    // The offset is one past the end of the 20,000-byte source.
    EXPECT_EQ(message_of(h.transfer_from_checkpoint(src.string(), "/x", {}, nullptr, 20'001, {})),
              "Transfer failed: Checkpoint offset 20001 exceeds file size 20000");
    // A resume never downloads.
    EXPECT_EQ(message_of(h.transfer_from_checkpoint(remote("short"), sandbox.path("d").string(), {}, nullptr,
                                                    10, {})),
              "Source file not found: " + remote("short"));
    EXPECT_FALSE(listener.was_connected());
}

TEST_F(SftpHandlerTest, FileSizeAndChecksum) {
    Listener listener;
    const auto src = write_random_file(sandbox.path("src"), 12'345, {});
    // A local path is measured without connecting.
    EXPECT_EQ(handler_at(listener.port()).get_file_size(src.string(), {}), 12'345u);
    EXPECT_FALSE(listener.was_connected());
    // The handler's checksum of a local file must equal sha256_file's digest of it.
    EXPECT_EQ(handler_at(listener.port()).calculate_checksum(src.string(), {}), sha256_file(src));
    EXPECT_EQ(
        handler_at(listener.port()).calculate_checksum(sandbox.path("none").string(), {}).error().message(),
        "Source file not found: " + sandbox.path("none").string());

    server().write_remote_file(remote("sized"), std::string(4321, 'q'));
    // This name is not a local file, so the size comes from the server.
    EXPECT_EQ(handler().get_file_size(remote("sized"), {}), 4321u);
}

// --- pacing ------------------------------------------------------------------------

TEST_F(SftpHandlerTest, PacedTransfersTakeAtLeastTheTimeTheirLimitImplies) {
    // 2,000,000 bytes at 1,000,000 per second: 122 chunks per window, so the last
    // chunk waits for the third window.
    const auto src = write_random_file(sandbox.path("src"), 2'000'000, 8);
    // The limit is 1,000,000 bytes per second. One window holds 122 chunks of 8192 bytes (999,424
    // bytes).
    BandwidthThrottle throttle(1'000'000);
    Reports reports;
    auto start = std::chrono::steady_clock::now();
    const auto up = handler().transfer(src.string(), remote("paced"), reports.callback(), &throttle, {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(up) << message_of(up);
    // 2,000,000 bytes are 245 chunks. The first two windows take 244, so the 245th goes only when
    // the third window opens, at two seconds.
    EXPECT_GE(took, 2s);
    EXPECT_EQ(reports.calls, chunk_calls(0, 2'000'000));
    EXPECT_EQ(sha256_file(local_of("paced")), sha256_file(src));
    // The handler reads only the limit; the throttle itself is not charged.
    EXPECT_EQ(throttle.consumed(), 0u);

    // A download of 1,500,000 bytes needs a second window.
    fs::resize_file(local_of("paced"), 1'500'000);
    start = std::chrono::steady_clock::now();
    const auto down = handler().transfer(remote("paced"), sandbox.path("back").string(), {}, &throttle, {});
    took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(down) << message_of(down);
    // 1,500,000 bytes are more than one window's 1,000,000, so part of the download waits at least
    // until the one-second mark.
    EXPECT_GE(took, 1s);
    EXPECT_EQ(fs::file_size(sandbox.path("back")), 1'500'000u);
}

TEST_F(SftpHandlerTest, OneHandlerServesConcurrentTransfersByName) {
    // The host given by name; its known_hosts entry is written under that name.
    std::string entry = read_file(server().known_hosts());
    // Both strings are 11 characters, so only the host part changes. If the text were absent, find
    // would return npos and replace would throw std::out_of_range.
    entry.replace(entry.find("[127.0.0.1]"), 11, "[localhost]");
    const auto known = sandbox.write_file("known_hosts_by_name", entry);
    // The handler is given the name, not the address, so the known_hosts entry must carry that
    // name.
    SftpHandler h("localhost", server().user(), std::nullopt, server().key_path(), server().port());
    h.set_known_hosts_file(known);

    constexpr int kThreads = 3;
    std::vector<fs::path> sources;
    for (int i = 0; i < kThreads; ++i) {
        // Sizes and seeds differ by thread, so each remote file has its own content and a mix-up
        // between threads shows in the hashes.
        sources.push_back(write_random_file(sandbox.path("src" + std::to_string(i)), 300'000 + i, 40 + i));
    }
    // One slot per thread, written only by that thread.
    std::vector<std::string> results(kThreads);
    {
        // The jthreads join when this block ends, so every result is written before the checks
        // below read it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is captured by value, while all three threads share the handler h by reference.
            threads.emplace_back([&, i] {
                results[i] = message_of(
                    h.transfer(sources[i].string(), remote("par" + std::to_string(i)), {}, nullptr, {}));
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i], "success");
        EXPECT_EQ(sha256_file(local_of("par" + std::to_string(i))), sha256_file(sources[i]));
    }
}

TEST_F(SftpHandlerTest, AHeapOwnedHandlerKeepsTheSettings) {
    SftpHandler h("example.test", "me", std::string("pw"), fs::path("/keys/id"), 2222);
    // The heap object is reached through a base pointer. The dynamic_cast shows it is still an
    // SftpHandler, and the checks read back every constructor argument without connecting.
    const auto owned = SftpHandler::make_unique_handler(h);
    const auto* back = dynamic_cast<const SftpHandler*>(owned.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->host(), "example.test");
    EXPECT_EQ(back->username(), "me");
    EXPECT_EQ(back->password(), "pw");
    EXPECT_EQ(back->private_key_path(), fs::path("/keys/id"));
    EXPECT_EQ(back->port(), 2222);
}

}  // namespace
