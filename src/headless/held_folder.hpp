#pragma once
// The agent works only on the data folder it holds. The one-agent lock holds the folder itself
// (its descriptor), while the passes that open agent.db (the cron pass, a trigger's firing, the
// configuration poll, a desktop command) open it by its path: once the folder has been moved
// away or replaced, that path leads to another folder, perhaps another agent's. Each such pass
// asks first whether the path still leads to the held folder (one device and inode); the first
// time it does not, one ERROR line names the folder and what happened, and the agent is ended
// through its normal, bounded shutdown, rather than working on through the held descriptor.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_status.hpp"

namespace kestrin::headless {

class HeldFolder {
  public:
    // Called once, with the ERROR line's text, when the folder is found lost: the owner ends
    // the agent. Called on the thread of the pass that found it; it must not wait for the
    // agent's end.
    using Lost = std::function<void(const std::string& text)>;

    // Until hold(), nothing is held and every check passes.
    HeldFolder() = default;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // From now on `folder` must lead to the folder of device and inode `identity`. The ERROR
    // line goes to `log_target`.
    void hold(std::filesystem::path folder, const platform::FileStatus& identity, std::string_view log_target,
              Lost on_lost);

    // True while the folder's path leads to the folder held (or nothing is held). False from the
    // first check that finds otherwise on; that first one logs and calls the owner's Lost.
    [[nodiscard]] bool still_held();
    // The ERROR line's text once the folder was found lost.
    [[nodiscard]] std::optional<std::string> lost() const;

    // The check as a plain function, for the parts that take one.
    [[nodiscard]] std::function<bool()> check() {
        return [this] { return still_held(); };
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> folder_;
    platform::FileStatus identity_;
    std::string log_target_;
    Lost on_lost_;
    std::optional<std::string> lost_;
};

}  // namespace kestrin::headless
