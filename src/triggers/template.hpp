#pragma once
// Destination templates of triggers: free text with placeholders in double braces
// ({{filename}}, {{seq}}, {{date(%Y%m%d)}}, {{name|upper}}, ...) rendered into the
// destination of one firing. Rendering never fails and always ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrin::triggers {

class TemplateEngine {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` gives "now" for the date-time functions (the system clock when empty);
    // it is formatted in the machine's local time zone.
    explicit TemplateEngine(std::string agent_name, Clock clock = {});

    // Renders `template_text` for the file at `source_path`. Every call raises the
    // counter of `counter_key` by one, whether or not the template uses it; counters
    // live as long as the engine. Not synchronised: the caller serialises calls.
    [[nodiscard]] std::string render(std::string_view template_text, const std::filesystem::path& source_path,
                                     std::string_view trigger_name, std::string_view counter_key);

    [[nodiscard]] const std::string& agent_name() const { return agent_name_; }

  private:
    std::string agent_name_;
    Clock clock_;
    std::map<std::string, std::uint64_t, std::less<>> counters_;
};

}  // namespace kestrin::triggers
