#pragma once
// The one object that owns the web context and everything registered on it: the app scheme, the
// injected bridge script, the script message handler with its reply, and the automation switch.
// It makes the window's web view. Main thread only, except `answer`, which any thread may call.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace kestrin::desktop {

// Settles one call of the page: ok with the result's JSON text, or not ok with the error text.
// May be called from any thread and at most once; the answer reaches the page on the main thread.
using Answer = std::function<void(bool ok, std::string json_or_error)>;
// The first rows of a long list (an array's JSON text), for the page to draw before the whole
// answer comes. May be called from any thread, at most once and before the answer; ignored after it.
using AnswerHead = std::function<void(std::string head_json)>;

// What the page may ask of the program through the bridge.
struct BridgeHandlers {
    // A command: returns false (and never calls `answer`) when no command has that name.
    std::function<bool(std::string_view command, std::string args_json, Answer answer, AnswerHead head)>
        invoke;
    // window.kestrin.shell.open(url)
    std::function<void(std::string_view url, Answer answer)> open_url;
    // window.kestrin.notification.send({title, body})
    std::function<void(std::string_view title, std::string_view body, Answer answer)> notify;
    // window.kestrin.firstPaint()
    std::function<void()> first_paint;
};

struct WebShellOptions {
    // Started by a WebDriver with --automation: the context allows automation and the view is
    // made as one controlled by it.
    bool automation = false;
    // The web inspector and its "Inspect" menu entry; off in release builds.
    bool developer_extras = false;
    // The page's console messages on standard output (debug builds).
    bool console_to_stdout = false;
};

class WebShell {
  public:
    WebShell(WebShellOptions options, BridgeHandlers handlers);
    ~WebShell();
    WebShell(const WebShell&) = delete;
    WebShell& operator=(const WebShell&) = delete;

    // Makes the view of window `main` (once); the automation session is answered with it.
    [[nodiscard]] WebKitWebView* create_main_view();
    [[nodiscard]] WebKitWebView* main_view() const;

    // Loads the start page.
    void load_start_page();

    // The signal handlers of the context and the view reach it.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::desktop
