#pragma once
// The test's own connection to the X server, speaking as a window manager or a user would:
// finding window `main`, closing it, and where the keyboard focus is. Xlib stays inside the
// source, so its macros (None, Bool, Status) never meet the headers of the tests.
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace kestrin::testing {

class XWindows {
  public:
    // An X window's id.
    using Id = unsigned long;

    [[nodiscard]] static std::expected<XWindows, std::string> open(const std::string& display);
    XWindows(XWindows&&) noexcept;
    XWindows& operator=(XWindows&&) noexcept;
    ~XWindows();

    // The program's top-level window whose role is "main" and whose title is "Kestrin Agent".
    [[nodiscard]] std::optional<Id> find_main() const;
    // True while window `main` exists and is on screen (mapped, and so are its ancestors).
    [[nodiscard]] bool shows_main() const;
    // What a window manager sends when the user closes a window.
    void send_delete(Id window) const;
    // Gives the keyboard focus to the root window, as a click elsewhere would.
    void focus_elsewhere() const;
    // True while the keyboard focus lies on `window` or inside it.
    [[nodiscard]] bool has_focus(Id window) const;

  private:
    struct Connection;
    explicit XWindows(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace kestrin::testing
