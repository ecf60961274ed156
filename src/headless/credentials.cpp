/*
 * Writes the agent's identifier and key into config.toml by reading the whole file, setting the
 * two credential lines in its text through with_agent_credentials, and writing the result back.
 * save_agent_credentials targets the folder of the usual config.toml path, and
 * remove_abandoned_credential_writes sweeps up what an interrupted write of that same file left
 * behind.
 */
#include "headless/credentials.hpp"

#include "dashboard/config_toml.hpp"
#include "platform/log.hpp"
#include "platform/log_targets.hpp"
#include "platform/utf8.hpp"

namespace kestrin::headless {

std::expected<void, std::string> save_agent_credentials_in(const std::filesystem::path& dir,
                                                           std::string_view agent_id,
                                                           std::string_view agent_key) {
    const auto path = dir / "config.toml";
    auto log = log::get(log::target::kHeadless);
    // The errors are the system's bare messages, which end the start as they are: the line
    // before them names the file and what was done to it.
    auto text = dashboard::read_config_text(path);
    // A failed read returns before anything is written, so the file stays as it was.
    if (!text) {
        log->error("Could not read {} to save the agent's credentials: {}",
                   platform::to_utf8_lossy(path.native()), text.error());
        return std::unexpected(std::move(text.error()));
    }
    const std::string updated = dashboard::with_agent_credentials(*text, agent_id, agent_key);
    if (auto w = dashboard::write_config_toml(path, updated); !w) {
        log->error("Could not write the agent's credentials to {}: {}",
                   platform::to_utf8_lossy(path.native()), w.error());
        return w;
    }
    log->info("Agent credentials saved to {}", path.string());
    return {};
}

std::expected<void, std::string> save_agent_credentials(std::string_view agent_id,
                                                        std::string_view agent_key) {
    // The folder comes from the same config_toml_path the cleanup uses, so saving and cleaning act
    // on one file.
    return save_agent_credentials_in(dashboard::config_toml_path().parent_path(), agent_id, agent_key);
}

void remove_abandoned_credential_writes() {
    dashboard::remove_abandoned_config_writes(dashboard::config_toml_path(), log::target::kHeadless);
}

}  // namespace kestrin::headless
