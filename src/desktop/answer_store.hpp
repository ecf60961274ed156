#pragma once
// Large answers of the page's calls, held until the page fetches them through the app scheme.
// Handing tens of megabytes to WebKit as a script value costs the main thread hundreds of
// milliseconds (the value is copied into a JavaScript string, then serialised for the page's
// process) and the page as much again to read it back; served as a resource, the text goes over
// in chunks between the main loop's other work and the page parses it as the UTF-8 it is.
// Each answer is named by a fresh random name that only the page that asked learns, is given
// out once, and is dropped unread after a short time. A name may be given out before its answer
// is known (the first rows of a long list go ahead of it): a fetch of it then waits for the
// answer. Main thread only.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::desktop {

// Answers at least this long are fetched by the page rather than handed over as a value.
inline constexpr std::size_t kFetchedAnswerBytes = 256 * 1024;

// The app scheme's folder of the answers: kestrin://app/answer/<name>.
inline constexpr std::string_view kAnswerPath = "/answer/";

// The content type of an answer served zlib-squeezed (the page undoes it); others are JSON.
inline constexpr const char* kDeflatedAnswerType = "application/zlib";

// What a fetch of an answer gets: the command's text (zlib-squeezed when `deflated`), or, when
// not `ok`, the command's error text.
struct StoredAnswer {
    bool ok = true;
    std::string text;
    bool deflated = false;
    bool operator==(const StoredAnswer&) const = default;
};

class AnswerStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Gets the answer of a fetch, or none when the name is not one to serve.
    using Serve = std::function<void(std::optional<StoredAnswer>)>;
    explicit AnswerStore(
        std::chrono::milliseconds keep = std::chrono::seconds(60),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Holds `answer` and returns its name. Answers kept past their time are dropped first.
    [[nodiscard]] std::string put(StoredAnswer answer);
    [[nodiscard]] std::string put(std::string text) { return put(StoredAnswer{true, std::move(text)}); }
    // Takes `name` (a fresh random one, made on any thread) for an answer still being built:
    // fetches of it wait until fill(). It is not dropped by time until it is filled.
    void reserve(std::string name);
    // The answer of a reserved name: a fetch that waits gets it now, else it is held as put().
    // A name not reserved is ignored.
    void fill(const std::string& name, StoredAnswer answer);
    // Hands the answer of `name` to `serve`, once: now when it is held (and removes it), when it
    // is filled for a reserved name, and none now when it was never given, was fetched already
    // or was kept past its time.
    void serve(std::string_view name, Serve serve);
    // The text of the held answer of `name`, as serve() gives it: none when there is none now.
    [[nodiscard]] std::optional<std::string> take(std::string_view name);
    // Drops the answers kept past their time.
    void drop_expired();
    [[nodiscard]] std::size_t size() const { return answers_.size(); }
    [[nodiscard]] std::chrono::milliseconds keep() const { return keep_; }

  private:
    struct Held {
        std::optional<StoredAnswer> answer;  // none while it is being built
        std::chrono::steady_clock::time_point until;
        Serve waiting;  // a fetch that came before the answer
    };
    std::chrono::milliseconds keep_;
    Clock clock_;
    std::map<std::string, Held, std::less<>> answers_;
};

}  // namespace kestrin::desktop
