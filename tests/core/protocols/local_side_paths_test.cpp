// The local side of every handler given hostile paths: a destination that is a FIFO
// or a device is refused without waiting, and a path a NUL would cut short is refused
// before anything is opened or sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "core/checksum.hpp"
#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/local_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "core/retry.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"
#include "platform/unique_fd.hpp"

namespace kestrin::core::protocols {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using kestrin::testing::SshdServer;

// Collapses a result into one string, either success or the error message, so a single EXPECT_EQ
// checks both outcomes and prints the message on a mismatch.
std::string message_of(const TransferResult& r) {
    return r ? std::string("success") : r.error().message();
}

// Destinations that are not regular files: a FIFO nobody reads (opening it for
// writing would wait for ever), a FIFO with a reader (bytes would vanish into it)
// and a device.
class NotRegularDestinations {
  public:
    // Creates two FIFOs; only read gets a reader, opened non-blocking so the open returns at once
    // with no writer present.
    explicit NotRegularDestinations(const kestrin::testing::Sandbox& sandbox)
        : lonely(sandbox.path("lonely.out").string()), read(sandbox.path("read.out").string()) {
        EXPECT_EQ(::mkfifo(lonely.c_str(), 0644), 0);
        EXPECT_EQ(::mkfifo(read.c_str(), 0644), 0);
        reader_ = platform::UniqueFd(::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(reader_.valid());
    }
    // The three destinations every test tries, with /dev/null as the device.
    [[nodiscard]] std::vector<std::string> all() const { return {lonely, read, "/dev/null"}; }
    // True while nothing reached the reader of the FIFO.
    [[nodiscard]] bool reader_saw_nothing() const {
        char byte = 0;
        // read returns 0 at end of file when no writer is open, or -1 when a writer exists but
        // sent nothing; either way no byte arrived.
        return ::read(reader_.get(), &byte, 1) <= 0;  // EOF or nothing yet
    }
    std::string lonely;
    std::string read;

  private:
    platform::UniqueFd reader_;
};

class LocalSidePaths : public kestrin::testing::SandboxTest {
  protected:
    std::string p(const std::string& rel) const { return sandbox.path(rel).string(); }
    // Puts a NUL between head and tail; a C string call would stop at head, while the std::string
    // keeps both parts.
    static std::string with_nul(const std::string& head, const std::string& tail) {
        return head + std::string(1, '\0') + tail;
    }
};

TEST_F(LocalSidePaths, ALocalCopyIntoSomethingNotARegularFileIsRefusedForGood) {
    sandbox.write_file("network-503/report.csv", "a,b\n");
    const NotRegularDestinations destinations(sandbox);
    const LocalHandler handler;
    for (const std::string& destination : destinations.all()) {
        SCOPED_TRACE(destination);
        const auto copied = handler.transfer(p("network-503/report.csv"), destination, {}, nullptr, {});
        ASSERT_FALSE(copied.has_value()) << "reported as done";
        EXPECT_EQ(copied.error().kind(), ProtocolError::Kind::Io);
        EXPECT_EQ(copied.error().message(), "IO error: " + destination + " is not a regular file");
        EXPECT_FALSE(is_retryable(copied.error()));
    }
    // After all three attempts the read FIFO got no byte, and lonely is still a FIFO rather than
    // being replaced by a regular file.
    EXPECT_TRUE(destinations.reader_saw_nothing());
    EXPECT_TRUE(fs::is_fifo(destinations.lonely));
}

TEST_F(LocalSidePaths, APathThatANulWouldCutShortIsRefusedBeforeAnythingIsOpened) {
    sandbox.write_file("in/real.jpg", "picture");
    // Read as a C string, this names in/real.jpg; the check has to look at the full string to
    // catch it.
    const std::string cut_source = with_nul(p("in/real.jpg"), "/etc/shadow");
    const std::string cut_destination = with_nul(p("out/out.jpg"), ".txt");
    const std::string source_refused = "Transfer failed: Source path must not contain NUL";
    const std::string destination_refused = "Destination path invalid: path must not contain NUL";
    const LocalHandler local;
    // Nothing listens on port 9: a handler that got as far as connecting would say so.
    const FtpHandler ftp("127.0.0.1", "drop", std::string("pw"), 9, false);
    SftpHandler sftp("127.0.0.1", "drop", std::string("pw"), std::nullopt, 9);
    struct Case {
        const char* name;
        std::function<TransferResult()> run;
        std::string message;
    };
    // With both paths cut the source error wins, so the source is checked first; sftp.transfer
    // takes its source as the remote path, so there the remote-path check refuses the NUL.
    const std::vector<Case> cases = {
        {"local, both cut", [&] { return local.transfer(cut_source, cut_destination, {}, nullptr, {}); },
         source_refused},
        {"local, destination cut",
         [&] { return local.transfer(p("in/real.jpg"), cut_destination, {}, nullptr, {}); },
         destination_refused},
        {"ftp upload", [&] { return ftp.transfer(cut_source, "/drop/out.jpg", {}, nullptr, {}); },
         source_refused},
        {"sftp resumed upload",
         [&] { return sftp.transfer_from_checkpoint(cut_source, "/drop/out.jpg", {}, nullptr, 3, {}); },
         source_refused},
        {"sftp upload: the source cannot be a local file",
         [&] { return sftp.transfer(cut_source, "/drop/out.jpg", {}, nullptr, {}); },
         "Transfer failed: Remote path must not contain CR, LF or NUL"},
        {"checksum",
         [&]() -> TransferResult {
             // The checksum helper does not return a TransferResult, so its error is carried over
             // by hand and its value dropped.
             auto sum = calculate_file_checksum(cut_source);
             if (sum) return {};
             return std::unexpected(sum.error());
         },
         source_refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.run();
        EXPECT_EQ(message_of(r), c.message);
        if (!r) {
            // Every refusal is permanent, since a retry would send the same path.
            EXPECT_FALSE(is_retryable(r.error()));
        }
    }
    // out is never created, so no case got as far as making the destination folder.
    EXPECT_FALSE(fs::exists(p("out"))) << "nothing is written";
}

// The SFTP download writes a local file too.
class SftpDownloadPaths : public LocalSidePaths {
  protected:
    // One SSH server serves the whole suite, started before its first test and stopped after its
    // last.
    static void SetUpTestSuite() { server_ = std::make_unique<SshdServer>(); }
    static void TearDownTestSuite() { server_.reset(); }
    // Builds a fresh handler on each call, logging in with the server's key and trusting its
    // known-hosts file.
    [[nodiscard]] static SftpHandler handler() {
        SftpHandler h(server_->host(), server_->user(), std::nullopt, server_->key_path(), server_->port());
        h.set_known_hosts_file(server_->known_hosts());
        return h;
    }
    static std::unique_ptr<SshdServer> server_;
};

// The out-of-class definition the static member needs; it stays empty until SetUpTestSuite runs.
std::unique_ptr<SshdServer> SftpDownloadPaths::server_;

TEST_F(SftpDownloadPaths, ADownloadIntoSomethingNotARegularFileIsRefusedForGood) {
    const std::string remote = "kestrin-remote-network-503.csv";
    server_->write_remote_file(remote, "a,b\n");
    const NotRegularDestinations destinations(sandbox);
    for (const std::string& destination : destinations.all()) {
        SCOPED_TRACE(destination);
        // Here the source is remote and the destination local, so the download's own file-kind
        // check is what runs.
        const auto pulled = handler().transfer(remote, destination, {}, nullptr, {});
        ASSERT_FALSE(pulled.has_value()) << "reported as done";
        EXPECT_EQ(pulled.error().message(), "IO error: " + destination + " is not a regular file");
        EXPECT_FALSE(is_retryable(pulled.error()));
    }
    EXPECT_TRUE(destinations.reader_saw_nothing());
    // A regular file in the same place is still written.
    ASSERT_TRUE(handler().transfer(remote, p("pulled.csv"), {}, nullptr, {}));
    EXPECT_EQ(read_file(p("pulled.csv")), "a,b\n");
}

TEST_F(SftpDownloadPaths, ADownloadToAPathThatANulWouldCutShortIsRefused) {
    const std::string remote = "kestrin-remote-real.jpg";
    server_->write_remote_file(remote, "picture");
    const auto pulled = handler().transfer(remote, with_nul(p("out.jpg"), ".txt"), {}, nullptr, {});
    EXPECT_EQ(message_of(pulled), "Destination path invalid: path must not contain NUL");
    // A path cut at the NUL would have created out.jpg; its absence shows nothing was written.
    EXPECT_FALSE(fs::exists(p("out.jpg")));
}

}  // namespace
}  // namespace kestrin::core::protocols
