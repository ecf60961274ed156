#pragma once
// WebKitGTK's own sample browser, the yardstick of the desktop benchmarks: the same engine, the
// same X server and session bus, opening a small page from a loopback server. The page tells its
// first animation frame by asking the server for /painted, as the program's page tells its own
// through the bridge; the server's record of that request is the moment.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "desktop_bench_util.hpp"
#include "fixtures/fake_dashboard.hpp"
#include "fixtures/sandbox.hpp"

namespace kestrin::bench {

// Debian's libwebkit2gtk-4.1-0 installs it in its library folder; KESTRIN_MINIBROWSER names
// another.
inline std::optional<fs::path> minibrowser_program() {
    if (const char* given = std::getenv("KESTRIN_MINIBROWSER")) return fs::path(given);
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
        const fs::path candidate = dir.path() / "webkit2gtk-4.1" / "MiniBrowser";
        if (fs::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// A page of about the size of a view: a heading, a few lines and a button, nothing fetched but
// the marker of its first frame (timed as the program's page times its own), which carries the
// size of its viewport, and a marker of the frame after each change of that size.
inline constexpr const char* kSamplePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Sample</title>
<style>body{font-family:sans-serif;margin:2rem;background:#f3f4f6}main{max-width:40rem}</style>
</head><body><main><h1>Sample page</h1>
<p>A small page for WebKitGTK's sample browser, of about the size of one of the program's views.</p>
<ul><li>First item</li><li>Second item</li><li>Third item</li></ul>
<button type="button">A button</button></main>
<script>
const tell = (what) => requestAnimationFrame(() => setTimeout(() =>
  fetch(`/${what}?w=${innerWidth}&h=${innerHeight}`, {cache: 'no-store'}), 0));
tell('painted');
addEventListener('resize', () => tell('resized'));
</script>
</body></html>
)";

// The size of the page's viewport, in CSS pixels.
struct Viewport {
    int width = 0;
    int height = 0;
    [[nodiscard]] std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
    bool operator==(const Viewport&) const = default;
};

class SamplePageServer {
  public:
    SamplePageServer() {
        server_.script("GET", "/", {testing::Reply::text(200, kSamplePage, "text/html; charset=utf-8")});
    }
    [[nodiscard]] std::string url() const { return server_.url() + "/"; }
    void forget() { server_.clear_requests(); }

    // When the page asked for /painted (answered 404, recorded all the same), waiting for it
    // until `timeout` passes.
    [[nodiscard]] std::optional<Clock::time_point> wait_for_paint(std::chrono::milliseconds timeout) {
        std::optional<Clock::time_point> at;
        (void)testing::wait_until(
            [&] {
                for (const auto& r : server_.requests()) {
                    if (!r.target.starts_with("/painted?")) continue;
                    at = r.arrived;
                    viewport_ = parse_viewport(r.target);
                }
                return at.has_value();
            },
            timeout);
        return at;
    }
    // Whether the page told a frame drawn at `size` (its first or one after a resize) before
    // `timeout` passed; viewport() is then that size.
    [[nodiscard]] bool wait_for_viewport(Viewport size, std::chrono::milliseconds timeout) {
        return testing::wait_until(
            [&] {
                for (const auto& r : server_.requests()) {
                    if (!r.target.starts_with("/painted?") && !r.target.starts_with("/resized?")) continue;
                    if (parse_viewport(r.target) != size) continue;
                    viewport_ = size;
                    return true;
                }
                return false;
            },
            timeout);
    }
    // The page's viewport as it told it last.
    [[nodiscard]] const Viewport& viewport() const { return viewport_; }

  private:
    // "/painted?w=1024&h=730"
    static Viewport parse_viewport(const std::string& target) {
        Viewport v;
        if (std::sscanf(target.c_str(), "%*[^?]?w=%d&h=%d", &v.width, &v.height) != 2) return {};
        return v;
    }

    testing::FakeDashboard server_;
    Viewport viewport_;
};

}  // namespace kestrin::bench
