// A stop request reaches every wait of every remote operation: the TCP connect to a server
// that never accepts, the set-up with a server that froze, the size query and the
// checksum's reads. Against real peers on loopback: a listener whose accept queue is
// full and a real sshd held with SIGSTOP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/protocols/ftp_handler.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "fixtures/loopback_listener.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"

namespace fs = std::filesystem;
using kestrin::core::protocols::FtpHandler;
using kestrin::core::protocols::SftpHandler;
using kestrin::core::protocols::transfer_stopped;
using kestrin::testing::Listener;
using kestrin::testing::sockets_toward;
using kestrin::testing::SshdServer;
using kestrin::testing::TcpState;
using kestrin::testing::wait_until;
using kestrin::testing::write_random_file;
using namespace std::chrono_literals;

namespace {

// How long after its stop request an operation may take to return: a stop ends a wait at
// once, this only leaves room for a machine whose every core is busy.
constexpr auto kStopGrace = 2s;

// An operation of the handler, reduced to the text of its outcome.
using Operation = std::function<std::string(const SftpHandler&, std::stop_token)>;

template <typename T>
std::string outcome(const std::expected<T, kestrin::core::ProtocolError>& r) {
    return r ? std::string("success") : r.error().message();
}

class RemoteStopTest : public kestrin::testing::SandboxTest {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<SshdServer>();
        server_->write_remote_file(kRemoteName, std::string(1 << 20, 'k'));
    }
    static void TearDownTestSuite() { server_.reset(); }

    // A handler whose own time-outs lie far beyond the test: only the stop can end its waits.
    [[nodiscard]] static SftpHandler patient(std::uint16_t port) {
        SftpHandler h(server_->host(), server_->user(), std::nullopt, server_->key_path(), port);
        h.set_known_hosts_file(server_->known_hosts());
        h.set_connect_timeout(SftpHandler::kDefaultConnectTimeout);
        h.set_stall_timeout(SftpHandler::kDefaultStallTimeout);
        return h;
    }

    // Every operation that talks to the server, each on a file that exists there.
    [[nodiscard]] std::vector<std::pair<std::string, Operation>> operations() {
        const std::string src = write_random_file(sandbox.path("src"), 64 * 1024).string();
        const std::string back = sandbox.path("back").string();
        return {
            {"upload",
             [=](const SftpHandler& h, std::stop_token s) {
                 return outcome(h.transfer(src, kRemoteName, {}, nullptr, std::move(s)));
             }},
            {"resumed upload",
             [=](const SftpHandler& h, std::stop_token s) {
                 return outcome(
                     h.transfer_from_checkpoint(src, kRemoteName, {}, nullptr, 8192, std::move(s)));
             }},
            {"download",
             [=](const SftpHandler& h, std::stop_token s) {
                 return outcome(h.transfer(kRemoteName, back, {}, nullptr, std::move(s)));
             }},
            {"size", [](const SftpHandler& h,
                        std::stop_token s) { return outcome(h.get_file_size(kRemoteName, std::move(s))); }},
            {"remote checksum",
             [](const SftpHandler& h, std::stop_token s) {
                 return outcome(h.calculate_remote_checksum(kRemoteName, std::move(s)));
             }},
        };
    }

    // Runs `op` on a thread of its own, requests the stop once `waiting` holds, and expects
    // the operation to end as stopped within the grace.
    static void expect_stopped_in_time(const SftpHandler& h, const Operation& op,
                                       const std::function<bool()>& waiting) {
        std::stop_source stop;
        auto ended = std::async(std::launch::async, [&] { return op(h, stop.get_token()); });
        ASSERT_TRUE(wait_until(waiting)) << "the operation never reached the wait";
        ASSERT_EQ(ended.wait_for(0s), std::future_status::timeout) << ended.get();
        stop.request_stop();
        const auto status = ended.wait_for(kStopGrace);
        EXPECT_EQ(status, std::future_status::ready) << "the stop did not reach the wait";
        if (status != std::future_status::ready) server_->resume();  // lets a handshake fail
        EXPECT_EQ(ended.get(), transfer_stopped().message());
    }

    static constexpr const char* kRemoteName = "kestrin-remote-stop-target";
    static std::unique_ptr<SshdServer> server_;
};

std::unique_ptr<SshdServer> RemoteStopTest::server_;

TEST_F(RemoteStopTest, AStopEndsTheConnectToAServerThatNeverAccepts) {
    Listener dead(0);
    dead.fill_queue();
    const int waiting_before = sockets_toward(dead.port(), TcpState::syn_sent);
    for (const auto& [name, op] : operations()) {
        SCOPED_TRACE(name);
        // The operation's own SYN goes unanswered, beside those of the queue's fillers.
        expect_stopped_in_time(patient(dead.port()), op, [&] {
            return sockets_toward(dead.port(), TcpState::syn_sent) > waiting_before;
        });
    }
}

TEST_F(RemoteStopTest, AStopEndsAnFtpConnectToAServerThatNeverAccepts) {
    Listener dead(0);
    dead.fill_queue();
    const int waiting_before = sockets_toward(dead.port(), TcpState::syn_sent);
    const std::string src = write_random_file(sandbox.path("src"), 1000).string();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "FTPS" : "FTP");
        FtpHandler h("127.0.0.1", "agent", std::string("secret"), dead.port(), tls);
        h.set_connect_timeout(FtpHandler::kDefaultConnectTimeout);
        std::stop_source stop;
        auto ended = std::async(std::launch::async, [&] {
            return outcome(h.transfer(src, "x.bin", {}, nullptr, stop.get_token()));
        });
        ASSERT_TRUE(
            wait_until([&] { return sockets_toward(dead.port(), TcpState::syn_sent) > waiting_before; }));
        stop.request_stop();
        ASSERT_EQ(ended.wait_for(kStopGrace), std::future_status::ready)
            << "the stop did not reach the connect";
        EXPECT_EQ(ended.get(), transfer_stopped().message());
    }
}

TEST_F(RemoteStopTest, AStopEndsEveryOperationOnAServerThatFroze) {
    for (const auto& [name, op] : operations()) {
        SCOPED_TRACE(name);
        const int connected_before = sockets_toward(server_->port(), TcpState::established);
        server_->pause();
        // The kernel completes the connection; the frozen server never says a word.
        expect_stopped_in_time(patient(server_->port()), op, [&] {
            return sockets_toward(server_->port(), TcpState::established) > connected_before;
        });
        server_->resume();
    }
}

TEST_F(RemoteStopTest, AnOperationStoppedBeforeItStartsNeverConnects) {
    Listener listener;
    std::stop_source stop;
    stop.request_stop();
    for (const auto& [name, op] : operations()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(op(patient(listener.port()), stop.get_token()), transfer_stopped().message());
        EXPECT_FALSE(listener.was_connected());
    }
}

}  // namespace
