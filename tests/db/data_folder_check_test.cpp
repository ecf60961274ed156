// The check that the agent's data folder is still the folder it holds, against real folders:
// what becomes of the folder's name decides, and only the first check that finds it lost says
// so and ends the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "db/data_folder.hpp"
#include "fixtures/log_capture.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/folder_lock.hpp"

namespace {

namespace fs = std::filesystem;
using kestrin::db::DataFolder;
using kestrin::testing::LogCapture;
using kestrin::testing::SandboxTest;

class DataFolderCheckTest : public SandboxTest {};

std::string gone(const fs::path& p) {
    return "Data folder " + p.string() +
           " is gone: it was moved or deleted while the agent ran; the agent stops rather than work on "
           "another "
           "folder";
}
std::string replaced(const fs::path& p) {
    return "Data folder " + p.string() +
           " is no longer the folder this agent holds: it was moved or replaced while the agent ran; the "
           "agent "
           "stops rather than work on another folder";
}

TEST_F(DataFolderCheckTest, TheFoldersNameMustStillLeadToTheHeldFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& aside)> change;
        std::function<std::string(const fs::path&)> text;  // empty: still held
    };
    const std::vector<Case> cases = {
        {"left alone", [](const fs::path&, const fs::path&) {}, {}},
        {"a file written inside",
         [](const fs::path& f, const fs::path&) { std::ofstream(f / "x") << "x"; },
         {}},
        {"moved away", [](const fs::path& f, const fs::path& aside) { fs::rename(f, aside); }, gone},
        {"deleted", [](const fs::path& f, const fs::path&) { fs::remove_all(f); }, gone},
        {"moved away and a new folder made under its name",
         [](const fs::path& f, const fs::path& aside) {
             fs::rename(f, aside);
             fs::create_directories(f);
         },
         replaced},
        {"moved away and a file put under its name",
         [](const fs::path& f, const fs::path& aside) {
             fs::rename(f, aside);
             std::ofstream(f) << "not a folder";
         },
         replaced},
        {"moved away and a link to it put under its name",
         [](const fs::path& f, const fs::path& aside) {
             fs::rename(f, aside);
             fs::create_directory_symlink(aside, f);
         },
         {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = sandbox.path("data-" + std::to_string(n));
        const fs::path aside = sandbox.path("aside-" + std::to_string(n++));
        fs::create_directories(folder);
        auto lock = kestrin::platform::FolderLock::take(folder);
        ASSERT_TRUE(lock.has_value());
        DataFolder held;
        std::vector<std::string> lost;
        held.hold(folder, std::move(*lock), "kestrin_agent::headless",
                  [&lost](const std::string& text) { lost.push_back(text); });
        LogCapture logs;
        ASSERT_TRUE(held.still_held());
        c.change(folder, aside);
        if (!c.text) {
            EXPECT_TRUE(held.still_held());
            EXPECT_TRUE(lost.empty());
            EXPECT_FALSE(held.lost().has_value());
            continue;
        }
        // Only the first check that finds it lost logs and ends the agent; later ones say no.
        EXPECT_FALSE(held.still_held());
        EXPECT_FALSE(held.still_held());
        EXPECT_EQ(lost, std::vector<std::string>{c.text(folder)});
        EXPECT_EQ(held.lost(), c.text(folder));
        EXPECT_EQ(logs.messages("kestrin_agent::headless", "ERROR"),
                  std::vector<std::string>{c.text(folder)});
    }
}

TEST_F(DataFolderCheckTest, NothingHeldNothingChecked) {
    DataFolder held;
    EXPECT_TRUE(held.still_held());
    EXPECT_FALSE(held.lost().has_value());
    // Nor opened: there is no folder to open agent.db in.
    const auto refused = held.open_plain();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kestrin::db::kNoFolderHeldText);
}

}  // namespace
