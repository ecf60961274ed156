#pragma once
// Large answers of the page's calls, held until the page fetches them through the app scheme.
// Handing tens of megabytes to WebKit as a script value costs the main thread hundreds of
// milliseconds (the value is copied into a JavaScript string, then serialised for the page's
// process) and the page as much again to read it back; served as a resource, the text goes over
// in chunks between the main loop's other work and the page parses it as the UTF-8 it is.
// Each answer is named by a fresh random name that only the page that asked learns, is given
// out once, and is dropped unread after a short time. Main thread only.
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

class AnswerStore {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit AnswerStore(
        std::chrono::milliseconds keep = std::chrono::seconds(60),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Holds `text` and returns its name. Answers kept past their time are dropped first.
    [[nodiscard]] std::string put(std::string text);
    // The answer of `name`, removed from the store; none when it was never put, was taken
    // already or was kept past its time.
    [[nodiscard]] std::optional<std::string> take(std::string_view name);
    // Drops the answers kept past their time.
    void drop_expired();
    [[nodiscard]] std::size_t size() const { return answers_.size(); }
    [[nodiscard]] std::chrono::milliseconds keep() const { return keep_; }

  private:
    struct Held {
        std::string text;
        std::chrono::steady_clock::time_point until;
    };
    std::chrono::milliseconds keep_;
    Clock clock_;
    std::map<std::string, Held, std::less<>> answers_;
};

}  // namespace kestrin::desktop
