/*
 * Implements XWindows over one Xlib connection, which a Connection owns and closes when destroyed.
 * `open` connects and installs an error handler that ignores X errors, so a window that vanishes
 * during a query is simply skipped. `find_main` and `shows_main` both search the window tree
 * depth-first from the root for the role and title that mark window `main`. `send_delete`,
 * `focus_elsewhere` and `has_focus` then act on an Id that `find_main` returned.
 */
#include "desktop/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <utility>

namespace kestrin::testing {
namespace {

// Windows come and go while the tree is searched (GTK makes and drops helper windows at start):
// a window gone between listing and asking is skipped, not fatal as Xlib's default handler makes it.
int skip_x_errors(Display*, XErrorEvent*) {
    // Returning 0 lets the program go on. The Xlib call that failed then only reports failure,
    // such as a zero status from XQueryTree or XGetTextProperty.
    return 0;
}

// Gives an empty string when the property is absent or has no value. Otherwise it copies `nitems`
// bytes and frees Xlib's buffer.
std::string text_property(Display* d, Window w, const char* name) {
    XTextProperty prop{};
    const Atom atom = XInternAtom(d, name, False);
    if (!XGetTextProperty(d, w, &prop, atom) || !prop.value) return {};
    std::string text(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
    return text;
}

// Checks `w` itself first, then its children in order. The loop stops at the first match, so later
// siblings are never visited. A window that vanished makes XQueryTree fail, which yields nullopt
// here.
std::optional<Window> find_main_below(Display* d, Window w) {
    if (text_property(d, w, "WM_WINDOW_ROLE") == "main" && text_property(d, w, "WM_NAME") == "Kestrin Agent")
        return w;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_main_below(d, children[i]);
    if (children) XFree(children);
    return found;
}

}  // namespace

struct XWindows::Connection {
    Display* display = nullptr;
    ~Connection() {
        if (display) XCloseDisplay(display);
    }
};

XWindows::XWindows(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// These are defaulted here, where Connection is complete, because unique_ptr needs the full type
// to destroy it.
XWindows::XWindows(XWindows&&) noexcept = default;
XWindows& XWindows::operator=(XWindows&&) noexcept = default;
XWindows::~XWindows() = default;

std::expected<XWindows, std::string> XWindows::open(const std::string& display) {
    auto connection = std::make_unique<Connection>();
    connection->display = XOpenDisplay(display.c_str());
    if (!connection->display) return std::unexpected("cannot open display " + display);
    // The handler is process-wide, so it also affects any other Xlib connection in the test
    // process. It is set only after a connection succeeded.
    XSetErrorHandler(skip_x_errors);
    return XWindows(std::move(connection));
}

std::optional<XWindows::Id> XWindows::find_main() const {
    Display* d = connection_->display;
    const auto found = find_main_below(d, DefaultRootWindow(d));
    return found ? std::optional<Id>(*found) : std::nullopt;
}

void XWindows::send_delete(Id window) const {
    Display* d = connection_->display;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    // With format 32, `data.l` holds longs. Slot 0 names the protocol, and slot 1 carries the
    // timestamp.
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask delivers the event to the client that created the window, which here is
    // the program.
    XSendEvent(d, window, False, NoEventMask, &event);
    // Without the flush, the event could wait in Xlib's buffer while the test waits for the
    // program to exit.
    XFlush(d);
}

void XWindows::focus_elsewhere() const {
    Display* d = connection_->display;
    XSetInputFocus(d, DefaultRootWindow(d), RevertToPointerRoot, CurrentTime);
    // XSync waits until the server has applied the focus change, so a `has_focus` call straight
    // after sees it.
    XSync(d, False);
}

bool XWindows::has_focus(Id window) const {
    Display* d = connection_->display;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // PointerRoot and None name no window; otherwise walk up from the focus to the root.
    for (Window w = focus; w != PointerRoot && w != None;) {
        if (w == window) return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(d, w, &root, &parent, &children, &n)) return false;
        if (children) XFree(children);
        // Reaching the root without meeting `window` means the focus lies outside it.
        if (w == root) return false;
        w = parent;
    }
    return false;
}

bool XWindows::shows_main() const {
    Display* d = connection_->display;
    const auto found = find_main_below(d, DefaultRootWindow(d));
    if (!found) return false;
    XWindowAttributes attributes{};
    // A window destroyed meanwhile is not shown.
    return XGetWindowAttributes(d, *found, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace kestrin::testing
