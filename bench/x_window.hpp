#pragma once
// A program's top-level window on the benchmark's X server, found by the process id its toolkit
// puts on it (_NET_WM_PID), measured and resized the way a window manager would. Include it last:
// Xlib's macros (None, Bool, Status) would clash with headers after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

namespace kestrin::bench {

struct WindowSize {
    int width = 0;
    int height = 0;
};

class XConnection {
  public:
    explicit XConnection(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        // Windows come and go while the tree is searched: one gone between listing and asking is
        // skipped, not fatal as Xlib's default handler makes it.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    [[nodiscard]] bool connected() const { return display_ != nullptr; }

    // The largest mapped top-level window of `pid`, if it has one yet.
    [[nodiscard]] std::optional<Window> window_of(pid_t pid) const {
        Display* d = display_.get();
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned n = 0;
        if (!d || !XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return std::nullopt;
        std::optional<Window> found;
        long best_area = 0;
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes attrs{};
            if (window_pid(children[i]) != pid || !XGetWindowAttributes(d, children[i], &attrs) ||
                attrs.map_state != IsViewable) {
                continue;
            }
            const long area = static_cast<long>(attrs.width) * attrs.height;
            if (area > best_area) {
                best_area = area;
                found = children[i];
            }
        }
        if (children) XFree(children);
        return found;
    }

    [[nodiscard]] std::optional<WindowSize> size(Window w) const {
        XWindowAttributes attrs{};
        if (!display_ || !XGetWindowAttributes(display_.get(), w, &attrs)) return std::nullopt;
        return WindowSize{attrs.width, attrs.height};
    }

    // There is no window manager on the benchmark's X server: the request is carried out as asked.
    void resize(Window w, WindowSize to) const {
        if (!display_) return;
        XResizeWindow(display_.get(), w, static_cast<unsigned>(to.width), static_cast<unsigned>(to.height));
        XFlush(display_.get());
    }

  private:
    struct Close {
        void operator()(Display* d) const { XCloseDisplay(d); }
    };

    [[nodiscard]] pid_t window_pid(Window w) const {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom atom = XInternAtom(display_.get(), "_NET_WM_PID", False);
        pid_t pid = -1;
        if (XGetWindowProperty(display_.get(), w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data && items == 1 && format == 32) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data) XFree(data);
        return pid;
    }

    std::unique_ptr<Display, Close> display_;
};

}  // namespace kestrin::bench
