#pragma once
// The one-time update check: asks an update server whether a newer version exists.
// Nothing is ever downloaded or installed; the answer ends in log lines.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "update/semver.hpp"

namespace kestrin::update {

struct UpdateInfo {
    Version version;
    std::string download_url;  // always https://
    std::string checksum;
    std::string release_notes;
};

struct UpdateError {
    enum class Kind { Http, InvalidVersion, Api };
    Kind kind;
    std::string detail;
    [[nodiscard]] std::string message() const;
};

// Bounds the whole request so a silent server cannot hold the check for ever.
inline constexpr long kUpdateCheckTimeoutSecs = 30;

// POSTs {"current_version": ...} to `base_url` (trailing slashes removed) followed by
// "/api/updates/check". Empty optional: no update.
// The request goes through the dashboard's HTTP transport (TLS always verified, `ca_file`
// trusted beside the system store, no redirects); a URL in an error text has its user
// information masked.
[[nodiscard]] std::expected<std::optional<UpdateInfo>, UpdateError> check_for_updates(
    std::string_view base_url, const Version& current, std::stop_token stop = {},
    long timeout_secs = kUpdateCheckTimeoutSecs,
    const std::optional<std::filesystem::path>& ca_file = std::nullopt);

}  // namespace kestrin::update
