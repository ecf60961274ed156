/*
 * Runs one update check against a server and logs its outcome under a chosen target. It serves the
 * headless agent, on a stoppable thread with the dashboard's extra CA, and the desktop program.
 * Both entry points take KESTRIN_UPDATE_API_URL over their own base address. Both turn any
 * failure, returned or thrown, into one WARN line.
 */
#include "headless/update_task.hpp"

#include <fmt/format.h>

#include "dashboard/transport.hpp"
#include "kestrin/build_settings.hpp"
#include "platform/environment.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "update/checker.hpp"

namespace kestrin::headless {

std::expected<void, std::string> check_for_updates_logged(
    std::string_view base_url, const UpdateCheckLog& log, std::stop_token stop,
    const std::optional<std::filesystem::path>& ca_file) {
    auto current = update::Version::parse(build::kVersion);
    // The program's own build version has to parse; this is the only case returned as an error
    // rather than logged here.
    if (!current) return std::unexpected(current.error());

    auto logger = log::get(log.target);
    logger->info("Checking for updates (current version: {})", current->to_string());
    auto result = update::check_for_updates(std::string(base_url), *current, stop,
                                            update::kUpdateCheckTimeoutSecs, ca_file);
    // A check cut short by the stop token says nothing about updates, so it ends quietly as
    // success.
    if (stop.stop_requested()) return {};
    if (!result) {
        logger->warn("Failed to check for updates: {}", result.error().message());
    } else if (*result) {
        const auto& info = **result;
        logger->info("Update available: {} -> {}", current->to_string(), info.version.to_string());
        logger->info("Release notes: {}", info.release_notes);
        // The format comes from the caller's log settings, so it is checked at run time, and the
        // address is masked before it is logged.
        logger->info(fmt::runtime(log.download_line), dashboard::loggable_url(info.download_url));
    } else {
        logger->info("No updates available (running latest version: {})", current->to_string());
    }
    return {};
}

std::expected<void, std::string> check_for_updates_headless(
    std::string_view dashboard_url, std::stop_token stop,
    const std::optional<std::filesystem::path>& ca_file) {
    std::string base(dashboard_url);
    // The override is used as read, in place of the dashboard address.
    if (auto env = platform::env_var("KESTRIN_UPDATE_API_URL")) base = std::move(*env);
    return check_for_updates_logged(base, kHeadlessUpdateLog, stop, ca_file);
}

platform::StoppableThread update_check_task(std::string dashboard_url,
                                            std::optional<std::filesystem::path> ca_file) {
    return platform::StoppableThread(
        "update check", [url = std::move(dashboard_url), ca = std::move(ca_file)](std::stop_token stop) {
            // Any exception is caught here, so it ends as a WARN line instead of leaving the
            // thread.
            try {
                if (auto r = check_for_updates_headless(url, stop, ca); !r) {
                    log::get(kHeadlessUpdateLog.target)->warn("Update check failed: {}", r.error());
                }
            } catch (const std::exception& e) {
                log::get(kHeadlessUpdateLog.target)->warn("Update check failed: {}", e.what());
            }
        });
}

void desktop_update_check(std::string_view builtin_url, std::stop_token stop) {
    const auto env = platform::env_var("KESTRIN_UPDATE_API_URL");
    // The desktop check uses the override only when it is valid UTF-8, and it passes no extra CA.
    const std::string base = env && platform::is_valid_utf8(*env) ? *env : std::string(builtin_url);
    try {
        if (auto r = check_for_updates_logged(base, kDesktopUpdateLog, stop); !r)
            log::get(kDesktopUpdateLog.target)->warn("Update check failed: {}", r.error());
    } catch (const std::exception& e) {
        log::get(kDesktopUpdateLog.target)->warn("Update check failed: {}", e.what());
    }
}

}  // namespace kestrin::headless
