/*
 * Answers the app scheme's requests: serve_request() sends paths under kAnswerPath to the answer
 * store and all other paths through resolve_asset() to the embedded resources. Replies are built
 * by finish_with_bytes() with the security and no-store headers, and refusals end the request with
 * a GIO error. An answer fetch may finish later, once the store fills a reserved name.
 */
#include "desktop/app_scheme.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <array>
#include <memory>
#include <utility>

#include "desktop/answer_store.hpp"
#include "desktop/callback_guard.hpp"
#include "desktop/gobject_ref.hpp"

namespace kestrin::desktop {
namespace {

struct GBytesUnref {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct GUriUnref {
    void operator()(GUri* u) const { g_uri_unref(u); }
};

// Refuses empty and dot segments, control characters, backslashes, percent signs and the query and
// fragment marks: "..", "a\b" and "x%2F" all fail, while "app.js" passes.
bool plain_segment(std::string_view seg) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (const char c : seg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '\\' || c == '%' || c == '?' || c == '#') return false;
    }
    return true;
}

void finish_with_error(WebKitURISchemeRequest* request, int code, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The bytes of `text`, which they own from now on: nothing is copied.
std::unique_ptr<GBytes, GBytesUnref> bytes_of(std::string text) {
    // The string is moved to the heap so that its buffer stays where GBytes points; the free
    // function deletes it when the last reference to the bytes goes, so a large answer is never
    // copied.
    auto* owned = new std::string(std::move(text));
    return std::unique_ptr<GBytes, GBytesUnref>(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::unique_ptr<GBytes, GBytesUnref> bytes,
                       const std::string& mime_type, int status = 200) {
    const gsize size = g_bytes_get_size(bytes.get());
    GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GObjectRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_content_type(response.get(), mime_type.c_str());
    // Any status but 200 gets the reason Failed; here that is the 500 of an error answer.
    webkit_uri_scheme_response_set_status(response.get(), status, status == 200 ? "OK" : "Failed");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Copied into a std::string because a string_view need not end in a NUL.
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
    // WebKit takes the type from these headers once they are set.
    soup_message_headers_append(headers, "Content-Type", mime_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The answer's content type says how it is written; an error answer goes as its text.
void finish_with_answer(WebKitURISchemeRequest* request, StoredAnswer answer) {
    if (!answer.ok) {
        // An error answer goes out as plain text with status 500, so the page's fetch sees that it
        // failed.
        finish_with_bytes(request, bytes_of(std::move(answer.text)), "text/plain; charset=utf-8", 500);
        return;
    }
    const char* type = answer.deflated ? kDeflatedAnswerType : "application/json";
    finish_with_bytes(request, bytes_of(std::move(answer.text)), type);
}

// An answer is given out once, and only to the app's own page. One still being built is given
// when it is known.
void serve_answer(WebKitURISchemeRequest* request, std::string_view name, AnswerStore& answers) {
    // The check is on the URI the view shows, so a page loaded from elsewhere gets Not found even
    // when it knows a name.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!shown || !is_app_uri(shown)) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, "Not found");
        return;
    }
    // The extra reference, shared by the callback's copies, keeps the request alive while the
    // store holds the callback for a reserved name that fill() has not reached.
    auto held = std::make_shared<GObjectRef<WebKitURISchemeRequest>>(add_ref(request));
    answers.serve(name, [held](std::optional<StoredAnswer> answer) {
        guard_callback("Serving an answer", [&] {
            if (answer) {
                finish_with_answer(held->get(), std::move(*answer));
            } else {
                finish_with_error(held->get(), G_IO_ERROR_NOT_FOUND, "Not found");
            }
        });
    });
}

void serve_request(WebKitURISchemeRequest* request, AnswerStore& answers) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const std::string_view shown_path = path ? path : "";
    if (shown_path.starts_with(kAnswerPath)) {
        // For "/answer/abc" the name looked up is "abc"; these paths never reach resolve_asset().
        serve_answer(request, shown_path.substr(kAnswerPath.size()), answers);
        return;
    }
    const auto asset = resolve_asset(shown_path);
    if (!asset) {
        // A path that resolve_asset() refuses is an invalid argument; an accepted path with no
        // resource is Not found.
        finish_with_error(request, G_IO_ERROR_INVALID_ARGUMENT, "Not a page path");
        return;
    }
    // The lookup returns a new reference, which the unique_ptr owns and passes on to the reply.
    std::unique_ptr<GBytes, GBytesUnref> bytes(
        g_resources_lookup_data(asset->resource_path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr));
    if (!bytes) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, "Not found");
        return;
    }
    finish_with_bytes(request, std::move(bytes), asset->mime_type);
}

void serve(WebKitURISchemeRequest* request, gpointer answers) {
    guard_callback("Serving a page file", [request, answers] {
        // The user data is the heap shared_ptr made in register_app_scheme(), dereferenced once to
        // reach the pointer and once more to reach the store.
        serve_request(request, **static_cast<std::shared_ptr<AnswerStore>*>(answers));
    });
}

}  // namespace

std::string mime_type_for(std::string_view file_name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
        {".map", "application/json"},
    }};
    for (const auto& [ext, type] : kTypes)
        if (file_name.size() > ext.size() && file_name.ends_with(ext)) return std::string(type);
    return "application/octet-stream";
}

std::optional<Asset> resolve_asset(std::string_view path) {
    // An empty path and "/" both name the start page.
    if (path.empty() || path == "/") path = "/index.html";
    if (path.front() != '/') return std::nullopt;
    std::string_view rest = path.substr(1);
    // Checks each slash-separated segment: "/a/b.js" passes, "/a//b" fails on its empty segment
    // and "/a/" fails on its trailing slash.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (!plain_segment(rest.substr(0, slash))) return std::nullopt;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (rest.empty()) return std::nullopt;  // a trailing slash names no file
    }
    // For "/index.html" the resource is "/com/kestrin/agent/web/index.html".
    return Asset{std::string(kResourceRoot) + "/web" + std::string(path), mime_type_for(path)};
}

bool is_app_uri(std::string_view uri) {
    std::unique_ptr<GUri, GUriUnref> parsed(
        g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_ENCODED, nullptr));
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    return scheme && host && std::string_view(scheme) == kAppScheme && std::string_view(host) == kAppHost &&
           g_uri_get_userinfo(parsed.get()) == nullptr && g_uri_get_port(parsed.get()) == -1;
}

void register_app_scheme(WebKitWebContext* context, std::shared_ptr<AnswerStore> answers) {
    const std::string scheme(kAppScheme);
    // The context owns the heap shared_ptr and deletes it through the destroy function, so the
    // store lives at least as long as the handler.
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(), serve, new std::shared_ptr<AnswerStore>(std::move(answers)),
        [](gpointer p) { delete static_cast<std::shared_ptr<AnswerStore>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kestrin::desktop
