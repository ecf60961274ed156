// Closing window `main` the way a window manager does ends the program with exit code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "desktop/desktop_session.hpp"
#include "fixtures/sandbox.hpp"
#include "fixtures/xvfb_display.hpp"
#include "platform/process.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using kestrin::platform::ChildProcess;
using kestrin::platform::ProcessCommand;
using kestrin::testing::SandboxTest;
using kestrin::testing::XvfbDisplay;
using namespace std::chrono_literals;

namespace {

// Windows come and go while the tree is searched (GTK makes and drops helper windows at start):
// a window gone between listing and asking is skipped, not fatal as Xlib's default handler makes it.
int skip_x_errors(Display*, XErrorEvent*) {
    return 0;
}

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

std::string text_property(Display* d, Window w, const char* name) {
    XTextProperty prop{};
    const Atom atom = XInternAtom(d, name, False);
    if (!XGetTextProperty(d, w, &prop, atom) || !prop.value) return {};
    std::string text(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
    return text;
}

// The top-level window whose role is "main", searched through the whole tree.
std::optional<Window> find_main(Display* d, Window w) {
    if (text_property(d, w, "WM_WINDOW_ROLE") == "main" && text_property(d, w, "WM_NAME") == "Kestrin Agent")
        return w;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_main(d, children[i]);
    if (children) XFree(children);
    return found;
}

// What a window manager sends when the user closes a window.
void send_delete(Display* d, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &event);
    XFlush(d);
}

class WindowCloseTest : public SandboxTest {};

TEST_F(WindowCloseTest, ClosingTheWindowEndsTheProgramWithCode0) {
    auto x = XvfbDisplay::start();
    ASSERT_TRUE(x.has_value()) << x.error();
    // No dashboard answers: the registration fails at once and the program goes on.
    sandbox.write_file("home/.config/kestrin-agent/config.toml", "dashboard_url = \"http://127.0.0.1:9\"\n");
    auto child = ChildProcess::start(ProcessCommand{kestrin::testing::desktop_binary(),
                                                    {},
                                                    {{"DISPLAY", x->name()},
                                                     {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
                                                     {"NO_AT_BRIDGE", "1"},
                                                     {"KESTRIN_UPDATE_API_URL", "http://127.0.0.1:9"}}});
    ASSERT_TRUE(child.has_value()) << child.error();
    auto output = std::async(std::launch::async, [&] { return child->wait(); });

    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(x->name().c_str()));
    ASSERT_TRUE(display);
    XSetErrorHandler(skip_x_errors);
    std::optional<Window> main;
    ASSERT_TRUE(kestrin::testing::wait_until(
        [&] {
            main = find_main(display.get(), DefaultRootWindow(display.get()));
            return main.has_value();
        },
        60s));
    send_delete(display.get(), *main);

    ASSERT_EQ(output.wait_for(60s), std::future_status::ready) << "the program did not end";
    const auto out = output.get();
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->exit_code, 0) << out->stderr_bytes;
}

}  // namespace
