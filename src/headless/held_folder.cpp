/*
 * Checks that the data folder's path still leads to the folder recorded by hold(). still_held
 * compares the path's current file identity with the stored one. On the first mismatch it records
 * the reason, logs it once and calls the owner's callback. From then on every check answers false
 * and lost() returns the reason. All of this state is guarded by one mutex.
 */
#include "headless/held_folder.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace kestrin::headless {
namespace {

// What became of the held folder, or nothing while its path still leads to it.
std::optional<std::string> what_happened(const std::filesystem::path& folder,
                                         const platform::FileStatus& identity) {
    const std::string shown = platform::to_utf8_lossy(folder.native());
    // Four outcomes: the same file means still held; another file means moved or replaced; a
    // missing path means gone; any other status error is reported with the system's text.
    const auto now = platform::file_status(folder);
    if (now && now->same_file(identity)) return std::nullopt;
    if (now)
        return fmt::format(
            "Data folder {} is no longer the folder this agent holds: it was moved or replaced while the "
            "agent ran; the agent stops rather than work on another folder",
            shown);
    if (now.error() == std::errc::no_such_file_or_directory)
        return fmt::format(
            "Data folder {} is gone: it was moved or deleted while the agent ran; the agent stops rather "
            "than work on another folder",
            shown);
    return fmt::format(
        "Data folder {} cannot be checked ({}); the agent stops rather than work on another folder", shown,
        platform::os_error_text(now.error()));
}

}  // namespace

void HeldFolder::hold(std::filesystem::path folder, const platform::FileStatus& identity,
                      std::string_view log_target, Lost on_lost) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
    identity_ = identity;
    log_target_ = std::string(log_target);
    on_lost_ = std::move(on_lost);
    // A new hold clears any earlier loss, so checks pass again.
    lost_.reset();
}

bool HeldFolder::still_held() {
    Lost on_lost;
    std::string text;
    {
        std::lock_guard lock(mutex_);
        if (lost_) return false;
        if (!folder_) return true;
        auto happened = what_happened(*folder_, identity_);
        if (!happened) return true;
        lost_ = *happened;
        text = std::move(*happened);
        // The callback is moved out and lost_ now short-circuits every later check, so the
        // callback runs at most once.
        on_lost = std::move(on_lost_);
        log::get(log_target_)->error("{}", text);
    }
    // Outside the lock: the owner's end may ask again from another part.
    if (on_lost) on_lost(text);
    return false;
}

std::optional<std::string> HeldFolder::lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
}

}  // namespace kestrin::headless
