// File status, folder handles and positioned I/O of the platform layer, against real files.
#include "platform/file_status.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/sandbox.hpp"
#include "platform/file_io.hpp"
#include "platform/folder_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/regular_file.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kestrin::platform;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;

using FileStatus = SandboxTest;

// Checks regular files, folders, a symbolic link and a hard link, looked up by path, by open
// descriptor and relative to an open folder.
TEST_F(FileStatus, TellsKindSizeAndIdentityWithLinksFollowedOrNot) {
    const auto file = sandbox.write_file("a.txt", "12345");
    // The mode is set explicitly so the later check of 0640 does not depend on the process umask.
    fs::permissions(file, fs::perms(0640));
    fs::create_directory(sandbox.path("dir"));
    fs::create_symlink(file, sandbox.path("link"));
    fs::create_hard_link(file, sandbox.path("hard"));

    const auto st = platform::file_status(file);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(st->is_regular());
    EXPECT_EQ(st->size, 5u);
    EXPECT_EQ(st->permissions(), 0640u);

    const auto folder = platform::file_status(sandbox.path("dir"));
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_directory());

    const auto followed = platform::file_status(sandbox.path("link"));
    // link_status does not follow the link, so it describes the link's own inode and reports no
    // sameness with the target.
    const auto own = platform::link_status(sandbox.path("link"));
    ASSERT_TRUE(followed && own);
    EXPECT_TRUE(followed->is_regular());
    EXPECT_TRUE(followed->same_file(*st));
    EXPECT_TRUE(own->is_link());
    EXPECT_FALSE(own->same_file(*st));

    // A hard link is the same inode under another name, so it compares as the same file, while the
    // folder does not.
    const auto hard = platform::file_status(sandbox.path("hard"));
    ASSERT_TRUE(hard);
    EXPECT_TRUE(hard->same_file(*st));
    EXPECT_FALSE(folder->same_file(*st));

    auto fd = platform::open_regular_file(file);
    ASSERT_TRUE(fd);
    // Status read through an open descriptor must identify the same file and report the same size
    // as the path lookup.
    const auto by_fd = platform::file_status(*fd);
    ASSERT_TRUE(by_fd);
    EXPECT_TRUE(by_fd->same_file(*st));
    EXPECT_EQ(by_fd->size, 5u);

    auto dir = platform::open_folder_no_follow(sandbox.root());
    ASSERT_TRUE(dir);
    // link_status_at resolves the name inside the open folder and, like link_status, reports the
    // link itself.
    const auto at = platform::link_status_at(*dir, "link");
    ASSERT_TRUE(at);
    EXPECT_TRUE(at->is_link());

    // All three lookup forms must report a missing name as ENOENT, wrapped through os_error so it
    // compares against the same error category.
    for (const auto& missing :
         {platform::file_status(sandbox.path("none")), platform::link_status(sandbox.path("none")),
          platform::link_status_at(*dir, "none")}) {
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), platform::os_error(ENOENT));
    }
}

using FolderHandle = SandboxTest;

TEST_F(FolderHandle, OpensFoldersOnlyAndNeverThroughALink) {
    fs::create_directory(sandbox.path("real"));
    fs::create_directory_symlink(sandbox.path("real"), sandbox.path("via"));
    sandbox.write_file("plain", "x");

    struct Case {
        std::string name;
        // Cases with no errors must open; the others must fail with one of the listed codes.
        std::vector<int> errors;  // empty: opens; else any of these (a link may be told as either)
    };
    const std::vector<Case> cases = {
        {"real", {}}, {"via", {ELOOP, ENOTDIR}}, {"plain", {ENOTDIR}}, {"none", {ENOENT}}};
    auto root = platform::open_folder_no_follow(sandbox.root());
    ASSERT_TRUE(root);
    const auto one_of = [](const std::error_code& ec, const std::vector<int>& errors) {
        for (const int e : errors) {
            if (ec == platform::os_error(e)) return true;
        }
        return false;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto by_path = platform::open_folder_no_follow(sandbox.path(c.name));
        // The path form and the form relative to an open folder must agree on every case.
        const auto inside = platform::open_folder_no_follow_at(*root, c.name);
        EXPECT_EQ(by_path.has_value(), c.errors.empty());
        EXPECT_EQ(inside.has_value(), c.errors.empty());
        if (!c.errors.empty()) {
            EXPECT_TRUE(one_of(by_path.error(), c.errors)) << by_path.error().message();
            EXPECT_TRUE(one_of(inside.error(), c.errors)) << inside.error().message();
        }
    }
}

TEST_F(FolderHandle, MakesAFolderInsideAnOpenOneOnlyWhereNothingIs) {
    auto root = platform::open_folder_no_follow(sandbox.root());
    ASSERT_TRUE(root);
    // The duplicate is a distinct descriptor for the same folder, so a folder made through it
    // appears in the sandbox root.
    auto copy = platform::duplicate(*root);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->get(), root->get());
    ASSERT_TRUE(platform::make_folder_at(*copy, "made", 0755));
    EXPECT_TRUE(fs::is_directory(sandbox.path("made")));
    // Making a folder where a name already exists fails with EEXIST rather than reusing the
    // existing entry.
    const auto again = platform::make_folder_at(*root, "made", 0755);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), platform::os_error(EEXIST));
}

using PositionedIo = SandboxTest;

TEST_F(PositionedIo, ReadsAtAnOffsetWritesAndCopiesBetweenFiles) {
    const auto source = sandbox.write_file("src.txt", "0123456789");
    auto in = platform::open_regular_file(source);
    ASSERT_TRUE(in);
    std::vector<std::byte> buffer(4);
    // Four bytes from offset 6 of "0123456789" give "6789", and the returned count is used to size
    // the string.
    const auto got = platform::read_at(*in, buffer, 6);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), *got), "6789");
    // Reading at offset 10, the file's size, returns 0 bytes as a success, marking the end of the
    // file rather than an error.
    const auto end = platform::read_at(*in, buffer, 10);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);

    auto out = platform::open_destination_file(sandbox.path("dst.txt"), 0644);
    ASSERT_TRUE(out);
    const std::string head = "head:";
    // write_some returns how many bytes it wrote; here all five bytes of "head:" are expected in
    // one call.
    const auto wrote = platform::write_some(*out, std::as_bytes(std::span(head)));
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, head.size());
    // The positioned read left the source's own position at its start.
    std::size_t copied = 0;
    for (;;) {
        // Each call copies at most 64 bytes from the source's current position to the end of the
        // destination, so the loop ends on the first 0; here the ten bytes land after "head:".
        const auto n = platform::copy_range(*in, *out, 64);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        copied += *n;
    }
    EXPECT_EQ(copied, 10u);
    EXPECT_EQ(read_file(sandbox.path("dst.txt")), "head:0123456789");
}

}  // namespace
