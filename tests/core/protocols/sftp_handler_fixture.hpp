#pragma once
// What the SFTP handler tests share: one real sshd for the test program, handlers that
// log in to it each way it accepts, where a remote file is seen locally, and the
// progress calls a copy in 8192-byte chunks makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/protocols/progress_reports.hpp"
#include "core/protocols/sftp_handler.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/sshd_server.hpp"

namespace kestrin::core::protocols::sftp_testing {

using kestrin::testing::SshdServer;

using Calls = kestrin::testing::ProgressCalls;
using Reports = kestrin::testing::ProgressReports;

// The progress calls of a copy of `total` bytes from `start` in 8192-byte chunks.
inline Calls chunk_calls(std::uint64_t start, std::uint64_t total) {
    Calls out;
    for (std::uint64_t done = start; done < total;) {
        done = std::min<std::uint64_t>(done + 8192, total);
        out.emplace_back(done, total);
    }
    return out;
}

inline std::string message_of(const kestrin::core::protocols::TransferResult& r) {
    return r ? std::string("success") : r.error().message();
}

enum class Auth { Key, PassphraseKey, Password };

class SftpHandlerTest : public kestrin::testing::SandboxTest {
  protected:
    static void SetUpTestSuite() { server_ = std::make_unique<SshdServer>(); }
    static void TearDownTestSuite() { server_.reset(); }

    SshdServer& server() { return *server_; }

    [[nodiscard]] SftpHandler handler(Auth auth = Auth::Key) const {
        std::optional<std::string> password;
        std::optional<std::filesystem::path> key;
        switch (auth) {
            case Auth::Key:
                key = server_->key_path();
                break;
            case Auth::PassphraseKey:
                key = server_->passphrase_key_path();
                password = server_->passphrase();
                break;
            case Auth::Password:
                password = server_->password();
                break;
        }
        SftpHandler h(server_->host(), server_->user(), password, key, server_->port());
        h.set_known_hosts_file(server_->known_hosts());
        return h;
    }

    // A handler aimed at a port of our own instead of the server.
    [[nodiscard]] SftpHandler handler_at(std::uint16_t port) const {
        SftpHandler h(server_->host(), server_->user(), std::nullopt, server_->key_path(), port);
        h.set_known_hosts_file(server_->known_hosts());
        return h;
    }

    // The remote path of a file, relative to the session's start folder, and where the
    // same file is seen locally.
    [[nodiscard]] static std::string remote(const std::string& name) { return "kestrin-remote-" + name; }
    [[nodiscard]] std::filesystem::path local_of(const std::string& name) const {
        return server_->remote_dir() / remote(name);
    }

    void skip_without_password() {
        if (!server_->password()) GTEST_SKIP() << server_->password_unavailable_reason();
    }

    inline static std::unique_ptr<SshdServer> server_;
};

}  // namespace kestrin::core::protocols::sftp_testing
