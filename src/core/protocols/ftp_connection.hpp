#pragma once
// The control-connection dialogue of one FTP or FTPS upload over libcurl: one
// control connection kept between the commands of the transfer (the size query,
// then the STOR or APPE), passive data connections to the control connection's
// peer, binary transfers, no CWD. It knows which phase the dialogue is in (connecting,
// securing, logging in, ready), so that a failure gets the phrase of that phase, and
// it ends a command on a stop request or when no byte moved for the stall time-out.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/protocols/ftp_error_text.hpp"
#include "core/protocols/ftp_upload_stream.hpp"
#include "core/transfer.hpp"

namespace kestrin::core::protocols {

struct FtpSettings {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    bool use_tls = false;
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds stall_timeout{};
    // Seen by the transfer loop and by libcurl's progress and read callbacks, which abort
    // the request under way.
    std::stop_token stop;
};

class FtpConnection {
  public:
    // `settings` and `destination` must outlive the connection.
    FtpConnection(const FtpSettings& settings, std::string_view destination);

    // Creates the handles and makes every setting; nothing is sent yet (the first command
    // connects).
    [[nodiscard]] std::expected<void, ProtocolError> open();

    // STOR (append false) or APPE of the stream's bytes over a data connection of its own.
    [[nodiscard]] std::expected<void, ProtocolError> send(FtpUploadStream& stream, bool append);

    // The remote file's size (SIZE); nothing when the server does not give one (no such
    // file, or SIZE refused).
    [[nodiscard]] std::expected<std::optional<std::uint64_t>, ProtocolError> remote_size();

    // Whether the last size query's SIZE was answered "file unavailable" (550 or 450).
    [[nodiscard]] bool size_unavailable() const;
    // The server's reply to the last size query's SIZE; nothing when none came.
    [[nodiscard]] const std::optional<FtpReply>& size_reply() const { return size_reply_; }

    // Whether a stop request was made: what a request aborted for it ends with.
    [[nodiscard]] bool stopped() const { return settings_.stop.stop_requested(); }

  private:
    // Where the control connection is; it decides which phrase a failure gets.
    enum class Phase { Connecting, Securing, LoggingIn, Ready };
    // What a command was for.
    enum class Operation { Store, Append, Size };

    struct CurlCleanup {
        void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    };
    struct CurlMultiCleanup {
        void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
    };

    // The first failure of a run of settings. Every setting is still made; the first
    // failure is the one reported.
    struct SetoptFailure {
        CURLcode code = CURLE_OK;
        void keep(CURLcode result) {
            if (code == CURLE_OK) code = result;
        }
    };

    void set_connection_options(SetoptFailure& set);
    void set_hook_options(SetoptFailure& set);
    void set_tls_options(SetoptFailure& set);
    CURLcode perform();
    CURLcode multi_failed(std::string_view call, CURLMcode code);
    [[nodiscard]] std::string describe(CURLcode code) const;
    [[nodiscard]] ProtocolError error(CURLcode code, Operation op) const;

    static int on_progress(void* self_ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                           curl_off_t ulnow);
    static std::size_t on_reply(char* data, std::size_t size, std::size_t count, void* self_ptr);
    static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self_ptr);
    static std::size_t on_write(char*, std::size_t size, std::size_t count, void*);
    static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr);

    const FtpSettings& settings_;
    std::string_view destination_;
    // How libcurl's sockets are closed. Declared before the multi handle, which closes the
    // control connection it keeps through this at its own end.
    struct SocketClose {
        const FtpSettings* settings = nullptr;
        // Set once every byte of the upload under way was handed to libcurl: its data
        // connection is then closed only after the server has ended its side.
        bool upload_handed = false;
    };
    static int on_close_socket(void* close_ptr, curl_socket_t socket);
    SocketClose socket_close_;
    // Declared before the easy handle: the easy handle goes first, then the
    // multi handle closes the connection it keeps (with QUIT).
    std::unique_ptr<CURLM, CurlMultiCleanup> multi_;
    std::unique_ptr<CURL, CurlCleanup> curl_;
    std::string url_;
    char errbuf_[CURL_ERROR_SIZE] = {};
    Phase phase_ = Phase::Connecting;
    std::optional<FtpReply> last_reply_;
    std::optional<FtpReply> size_reply_;
    // The name of the last command sent ("SIZE", "STOR").
    std::string command_;
    // The text of a failed multi-interface call in the perform under way; empty when none.
    std::string multi_failure_;
    // Set once the perform under way reads the file's bytes.
    bool sending_ = false;
    // The bytes of the command under way, while a STOR or APPE runs.
    FtpUploadStream* stream_ = nullptr;
    bool stalled_ = false;
    curl_off_t last_moved_ = 0;
    std::chrono::steady_clock::time_point last_move_time_{};
};

}  // namespace kestrin::core::protocols
