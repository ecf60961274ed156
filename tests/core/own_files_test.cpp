/*
 * Tests OwnFiles, which tells a watcher which paths and folders are the agent's own. claim marks
 * an archive path and its temporary name, and each claim lasts until it is both released and seen
 * removed, in either order. Several claims on one path need the same number of removals. The data
 * folder, its icons folder and the config file's folder are recognised by the identity file_status
 * reports, not by name.
 */
#include "core/own_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/sandbox.hpp"
#include "platform/file_status.hpp"

namespace fs = std::filesystem;
using kestrin::core::OwnFiles;

namespace {

// A shared counter gives each call a fresh folder, so claims in different tests never share a
// path. No file is created.
fs::path unique_path(const char* name) {
    static int n = 0;
    return fs::path("/nonexistent/own-files") / std::to_string(++n) / name;
}

// Only the archive and its name plus "." and six characters count. A seven-character suffix,
// another suffix, another extension or the same name in a subfolder do not.
TEST(OwnFiles, ClaimCoversTheArchiveAndItsTemporaryNameOnly) {
    OwnFiles files;
    const fs::path archive = unique_path("r.zip");
    auto claim = files.claim(archive);
    struct Case {
        fs::path path;
        bool own;
    } cases[] = {
        {archive, true},
        {archive.parent_path() / "r.zip.a1B2c3", true},  // the writer's temporary file
        {archive.parent_path() / "r.zip.bak", false},
        {archive.parent_path() / "r.zip.a1B2c3d", false},
        {archive.parent_path() / "r.csv", false},
        {archive.parent_path() / "sub" / "r.zip", false},
    };
    for (const auto& c : cases) EXPECT_EQ(files.is_own(c.path), c.own) << c.path;
}

TEST(OwnFiles, AClaimEndsOnceItsFileWasSeenRemovedAndReleased) {
    OwnFiles files;
    const fs::path archive = unique_path("a.zip");

    // Released first, removal seen later: own until the watcher has seen it go.
    auto first = files.claim(archive);
    first.release();
    EXPECT_TRUE(files.is_own(archive)) << "its events may still be on their way";
    files.seen_removed(archive);
    EXPECT_FALSE(files.is_own(archive));

    // Removal seen while still held: own until released.
    auto held = files.claim(archive);
    files.seen_removed(archive);
    EXPECT_TRUE(files.is_own(archive));
    held.release();
    EXPECT_FALSE(files.is_own(archive));

    // Two writings (two attempts) need two removals.
    auto one = files.claim(archive);
    one.release();
    auto two = files.claim(archive);
    two.release();
    files.seen_removed(archive);
    EXPECT_TRUE(files.is_own(archive)) << "the second writing's events are still to come";
    files.seen_removed(archive);
    EXPECT_FALSE(files.is_own(archive));
}

using OwnFolders = kestrin::testing::SandboxTest;

// After the rename, "old-cfg" is the folder originally added but is no longer own, while the new
// "cfg" is. Under data only "icons" is own, not "sub", and the sandbox root is not own.
TEST_F(OwnFolders, TheDataFolderItsIconsAndTheConfigFolderAreTheAgentsOwnByIdentity) {
    sandbox.write_file("data/agent.db", "db");
    sandbox.write_file("data/icons/tray.png", "png");
    sandbox.write_file("cfg/config.toml", "toml");
    sandbox.write_file("data/sub/x", "x");
    sandbox.write_file("elsewhere/x", "x");
    OwnFiles files;
    files.add_data_folder(sandbox.path("data"));
    files.add_config_file(sandbox.path("cfg/config.toml"));
    // A folder moved into the config folder's place is the config folder now.
    fs::rename(sandbox.path("cfg"), sandbox.path("old-cfg"));
    sandbox.write_file("cfg/config.toml", "toml");
    struct Case {
        const char* folder;
        bool own;
    } cases[] = {
        {"data", true},      {"data/icons", true}, {"cfg", true}, {"old-cfg", false},
        {"data/sub", false}, {"elsewhere", false}, {".", false},
    };
    for (const auto& c : cases) {
        // The check takes the folder's status, so identity rather than path text decides.
        const auto status = kestrin::platform::file_status(sandbox.path(c.folder));
        ASSERT_TRUE(status) << c.folder;
        EXPECT_EQ(files.is_own_folder(*status), c.own) << c.folder;
    }
}

}  // namespace
