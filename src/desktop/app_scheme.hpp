#pragma once
// The app's own URL scheme: the page's built files are served from the embedded resources under
// kestrin://app/, each with its MIME type and the security headers, and the large answers of the
// page's calls under kestrin://app/answer/ (answer_store.hpp). Nothing else is served.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/content_security_policy.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace kestrin::desktop {

inline constexpr std::string_view kAppScheme = "kestrin";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppOrigin = "kestrin://app";
inline constexpr std::string_view kStartUrl = "kestrin://app/index.html";

// Only the app's own scripts, styles and images (and its icon); no inline script, no network but
// the app's own origin (its large answers), no frames, no plugins, no forms sent anywhere. Written
// once, in web/content_security_policy.txt, which the page's browser tests serve it under as well.
inline constexpr std::string_view kContentSecurityPolicy = build::kContentSecurityPolicy;

// Where the resources live inside the bundle.
inline constexpr std::string_view kResourceRoot = "/com/kestrin/agent";

struct Asset {
    std::string resource_path;  // inside the bundle
    std::string mime_type;
};

// The resource of a path of the app scheme ("/" is the start page). Empty for paths that try to
// leave the page's folder or carry anything but plain segments.
[[nodiscard]] std::optional<Asset> resolve_asset(std::string_view path);

// The MIME type served for a file name.
[[nodiscard]] std::string mime_type_for(std::string_view file_name);

// True for kestrin://app/... only (scheme and host compared exactly, no user info, no port).
[[nodiscard]] bool is_app_uri(std::string_view uri);

class AnswerStore;

// Registers the scheme on the context: served by the one handler above, and marked secure and
// CORS-enabled so that the page's module script loads from it. Under kAnswerPath it gives out
// the answers of `answers` to the app's own page, each once; the context holds `answers`.
void register_app_scheme(WebKitWebContext* context, std::shared_ptr<AnswerStore> answers);

}  // namespace kestrin::desktop
