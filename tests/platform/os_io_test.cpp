// The platform's error texts, environment, file I/O and private folders, against real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/environment.hpp"
#include "platform/file_io.hpp"
#include "platform/os_error.hpp"
#include "platform/private_paths.hpp"
#include "platform/regular_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kestrin::platform;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;
using kestrin::testing::ScopedEnv;

TEST(OsError, TextsKeepTheSystemsWordsAndTheAgentsSuffix) {
    struct Case {
        std::error_code error;
        std::string plain;
        std::string shown;
    };
    // os_error_text appends " (os error N)" to the system text for the system code and the generic
    // errc one alike; a future_errc code keeps only its own message.
    const std::vector<Case> cases = {
        {platform::os_error(ENOENT), "No such file or directory", "No such file or directory (os error 2)"},
        {platform::os_error(ECONNREFUSED), "Connection refused", "Connection refused (os error 111)"},
        {std::make_error_code(std::errc::permission_denied), "Permission denied",
         "Permission denied (os error 13)"},
        {std::make_error_code(std::future_errc::no_state),
         std::make_error_code(std::future_errc::no_state).message(),
         std::make_error_code(std::future_errc::no_state).message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(c.error.message(), c.plain);
        EXPECT_EQ(platform::os_error_text(c.error), c.shown);
    }
    EXPECT_EQ(platform::errno_text(EISDIR), "Is a directory");
    // os_error builds a system_category code from an errno value, so it compares equal to codes
    // the other calls build from the same number.
    EXPECT_EQ(platform::os_error(EISDIR).category(), std::system_category());
    // errno is set right before the call, with nothing between to change it, so last_os_error must
    // give exactly that value.
    errno = EACCES;
    EXPECT_EQ(platform::last_os_error(), platform::os_error(EACCES));
}

TEST(Environment, TellsAnUnsetVariableFromAnEmptyOne) {
    {
        const ScopedEnv unset("KESTRIN_TEST_VARIABLE", std::nullopt);
        // env_var gives nullopt for an unset variable and an empty string for one set to empty, so
        // the two cases stay apart.
        EXPECT_EQ(platform::env_var("KESTRIN_TEST_VARIABLE"), std::nullopt);
    }
    {
        const ScopedEnv empty("KESTRIN_TEST_VARIABLE", std::string());
        EXPECT_EQ(platform::env_var("KESTRIN_TEST_VARIABLE"), std::optional<std::string>(""));
    }
    const ScopedEnv set("KESTRIN_TEST_VARIABLE", std::string("a=b c"));
    EXPECT_EQ(platform::env_var("KESTRIN_TEST_VARIABLE"), std::optional<std::string>("a=b c"));
}

using FileIo = SandboxTest;

TEST_F(FileIo, ReadsAFileToItsEndInPieces) {
    std::string content(100000, '\0');
    // The letters cycle a to z, so a piece read twice, skipped or out of order would not match;
    // with at most 4096 bytes a read, 100000 bytes take at least 25 reads before the 0.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    const auto path = sandbox.write_file("in.txt", content);
    auto fd = platform::open_regular_file(path);
    ASSERT_TRUE(fd);
    platform::advise_sequential(*fd);
    std::vector<std::byte> buffer(4096);
    std::string read;
    for (;;) {
        const auto n = platform::read_some(*fd, buffer);
        ASSERT_TRUE(n) << n.error().message();
        // A read of 0 bytes marks the end of the file; an error has already stopped the test at
        // the assert above.
        if (*n == 0) break;
        read.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(read, content);
    EXPECT_EQ(platform::file_size(path), content.size());
    EXPECT_EQ(platform::file_size(sandbox.path("missing")), std::nullopt);
}

TEST_F(FileIo, ANewFileNeverReplacesWhatIsThere) {
    const auto fresh = sandbox.path("fresh.zip");
    ASSERT_TRUE(platform::create_new_file(fresh, 0600));
    EXPECT_TRUE(fs::is_regular_file(fresh));
    EXPECT_EQ(fs::file_size(fresh), 0u);

    const auto taken = sandbox.write_file("taken.zip", "someone's own");
    // create_new_file refuses an existing file with EEXIST, and the content read back shows the
    // file was not truncated either.
    const auto again = platform::create_new_file(taken, 0600);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), platform::os_error(EEXIST));
    EXPECT_EQ(read_file(taken), "someone's own");
}

TEST_F(FileIo, OverwritingReplacesTheWholeContentOfAnExistingFileOnly) {
    const auto path = sandbox.write_file("out.bin", "a much longer text than the new one");
    // The four new bytes are far shorter than the old text; reading back exactly them shows the
    // old tail was cut away, not left behind.
    ASSERT_TRUE(platform::overwrite_file(path, std::string_view("PK\5\6", 4)));
    EXPECT_EQ(read_file(path), std::string("PK\5\6", 4));

    // overwrite_file writes only to a file that exists: a missing one gives ENOENT and is not
    // created.
    const auto missing = platform::overwrite_file(sandbox.path("missing.bin"), "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), platform::os_error(ENOENT));
    EXPECT_FALSE(fs::exists(sandbox.path("missing.bin")));
}

TEST_F(FileIo, WritesAllBytesThroughADescriptor) {
    const auto path = sandbox.write_file("all.txt", "");
    const std::string text(300000, 'z');
    {
        const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        // write_all must put all 300000 bytes in the file, as the read-back compares every one.
        ASSERT_TRUE(platform::write_all(fd, text));
    }
    EXPECT_EQ(read_file(path), text);
}

using PrivatePaths = SandboxTest;

// symlink_status reads the mode of a link itself rather than of what it points to, and the mask
// keeps only the permission bits.
fs::perms mode_of(const fs::path& p) {
    return fs::symlink_status(p).permissions() & fs::perms::all;
}

TEST_F(PrivatePaths, EveryFolderMadeIsTheUsersAloneAndExistingOnesStayAsTheyAre) {
    const auto existing = sandbox.path("shared");
    fs::create_directory(existing);
    // The existing folder gets 0750 so that any change create_private_folders made to it would
    // show.
    fs::permissions(existing, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto deep = existing / "a" / "b" / "c";

    ASSERT_TRUE(platform::create_private_folders(deep));
    // Each of the three levels made below the existing folder must be exactly 0700.
    for (const auto& made : {existing / "a", existing / "a" / "b", deep}) {
        SCOPED_TRACE(made.string());
        EXPECT_EQ(mode_of(made), fs::perms::owner_all);
    }
    EXPECT_EQ(mode_of(existing), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(platform::create_private_folders(deep));  // already there: nothing to do
}

TEST_F(PrivatePaths, AFileInTheWayOfAFolderIsNotAFolder) {
    const auto file = sandbox.write_file("plain", "text");
    // Folders asked for at the path of a plain file fail with ENOTDIR, whose system text is pinned
    // as well.
    const auto made = platform::create_private_folders(file);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), platform::os_error(ENOTDIR));
    EXPECT_EQ(made.error().message(), "Not a directory");
}

TEST_F(PrivatePaths, AMissingFileIsCreatedEmptyAndPrivateAndAnExistingOneIsKept) {
    const auto fresh = sandbox.path("agent.db");
    // A path that is not there becomes an empty file with mode 0600.
    platform::create_private_file_if_missing(fresh);
    EXPECT_EQ(fs::file_size(fresh), 0u);
    EXPECT_EQ(mode_of(fresh), fs::perms::owner_read | fs::perms::owner_write);

    const auto kept = sandbox.write_file("kept.db", "rows");
    // The kept file gets 0640, so a reset of its mode to 0600 would show in the check below.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    platform::create_private_file_if_missing(kept);
    EXPECT_EQ(read_file(kept), "rows");
    EXPECT_EQ(mode_of(kept), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // Never through a link: the file it names is not created.
    fs::create_symlink(sandbox.path("elsewhere.db"), sandbox.path("link.db"));
    // link.db points at a file that does not exist; following the link would create elsewhere.db.
    platform::create_private_file_if_missing(sandbox.path("link.db"));
    EXPECT_FALSE(fs::exists(sandbox.path("elsewhere.db")));
}

}  // namespace
