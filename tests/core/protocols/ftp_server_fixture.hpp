#pragma once
// What the FTP handler tests share: vsftpd servers (plain and FTPS) started on
// first use and kept for the test program, content that an ASCII-mode transfer
// would change, a progress recorder, and readers of the server's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/protocols/ftp_handler.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/vsftpd_server.hpp"

namespace kestrin::core::protocols::ftp_testing {

using kestrin::testing::Sandbox;
using kestrin::testing::VsftpdOptions;
using kestrin::testing::VsftpdServer;
using kestrin::testing::wait_until;
using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

inline constexpr std::uint64_t kSize = 20000;

// Binary content full of CR LF and lone LF, which an ASCII-mode transfer could
// change; the handler asks for TYPE I, and the bytes are compared by SHA-256.
inline std::string content_of(std::size_t size, unsigned seed = 3) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        switch (rng() % 4) {
            case 0:
                s += "line\r\n";
                break;
            case 1:
                s += "\n\r";
                break;
            default:
                s.push_back(static_cast<char>(rng() & 0xff));
        }
    }
    s.resize(size);
    return s;
}

class ProgressLog {
  public:
    ProgressCallback callback() {
        return [this](std::uint64_t done, std::uint64_t total) {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(done, total);
        };
    }
    Calls calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    Calls calls_;
};

// Servers shared by the tests of a program; started on first use.
class FtpHandlerTest : public ::testing::Test {
  protected:
    static void TearDownTestSuite() {
        plain_.reset();
        tls_.reset();
    }

    void SetUp() override {
        if (auto reason = VsftpdServer::unavailable_reason()) GTEST_SKIP() << *reason;
    }

    static VsftpdServer& server(bool tls) {
        auto& slot = tls ? tls_ : plain_;
        if (!slot) {
            VsftpdOptions options;
            options.tls = tls;
            slot = std::make_unique<VsftpdServer>(options);
            auto started = slot->start();
            if (!started) {
                slot.reset();
                throw std::runtime_error(started.error());
            }
        }
        return *slot;
    }

    static FtpHandler handler_for(const VsftpdServer& s, bool tls,
                                  std::optional<std::string> password = VsftpdServer::kPassword) {
        FtpHandler h(s.host(), s.user(), std::move(password), s.port(), tls);
        if (tls) h.set_ca_file(s.ca_file());
        return h;
    }

    // The commands the server received after `from`, once the session said QUIT.
    static std::vector<std::string> commands_since(const VsftpdServer& s, std::size_t from) {
        auto tail = [&] {
            auto all = s.commands();
            return std::vector<std::string>(
                all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
        };
        wait_until([&] {
            auto t = tail();
            return !t.empty() && t.back() == "QUIT";
        });
        return tail();
    }

    // Opens one more control connection that says only QUIT, and waits until the server has
    // logged it. The server logs a command before it answers it, so a command that an earlier
    // session had answered is in the log by then: what is missing from it did not happen.
    static void mark_log(const VsftpdServer& s) {
        const auto quits = [&] {
            const auto all = s.commands();
            return std::count(all.begin(), all.end(), "QUIT");
        };
        const auto before = quits();
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(s.port());
        const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                          ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL) == 6;
        const bool logged = sent && wait_until([&] { return quits() > before; });
        ::close(fd);
        ASSERT_TRUE(logged) << "the marking session did not reach the server's log";
    }

    static std::vector<std::string> transfer_commands(const std::vector<std::string>& commands) {
        std::vector<std::string> out;
        for (const auto& c : commands) {
            if (c.rfind("STOR ", 0) == 0 || c.rfind("APPE ", 0) == 0 || c.rfind("SIZE ", 0) == 0)
                out.push_back(c);
        }
        return out;
    }

    // True when no control connection reached the server since it had `count`: checked once
    // a later marking session shows in the log.
    static bool no_connection_since(const VsftpdServer& s, std::size_t count) {
        mark_log(s);
        return s.connection_count() == count + 1;
    }

    // The uploads the server finished, as its transfer log names them: one line per
    // data connection that carried an upload ("OK UPLOAD: Client "127.0.0.1", "/a.bin",
    // 20000 bytes, ..."), in order, as (path, bytes).
    static std::vector<std::pair<std::string, std::uint64_t>> uploads(const VsftpdServer& s) {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        std::istringstream in(kestrin::testing::read_file(s.log_file()));
        static const std::string marker = "OK UPLOAD: Client \"";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(marker);
            if (at == std::string::npos) continue;
            const auto open = line.find("\", \"", at + marker.size());
            const auto close = open == std::string::npos ? open : line.find("\", ", open + 4);
            if (close == std::string::npos) continue;
            out.emplace_back(line.substr(open + 4, close - open - 4), std::stoull(line.substr(close + 3)));
        }
        return out;
    }

    Sandbox sandbox;
    inline static std::unique_ptr<VsftpdServer> plain_;
    inline static std::unique_ptr<VsftpdServer> tls_;
};

}  // namespace kestrin::core::protocols::ftp_testing
