// Opening a destination for writing: a new file is made, a regular one is cut, and
// anything else already in its place is refused without waiting for a reader.
#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "fixtures/sandbox.hpp"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;

// A FIFO and a reader that holds it open for as long as it lives: a write then
// lands in the pipe instead of waiting, so a writer that does not look first
// succeeds where it should have been refused.
struct ReadFifo {
    explicit ReadFifo(const fs::path& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
        reader = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(reader.valid());
    }
    UniqueFd reader;
};

class DestinationOpenTest : public kestrin::testing::SandboxTest {
  protected:
    std::string p(const std::string& rel) const { return sandbox.path(rel).string(); }
};

TEST_F(DestinationOpenTest, MakesANewFileAndCutsAnOldOne) {
    sandbox.write_file("old.txt", "previous contents");
    for (const std::string name : {"new.txt", "old.txt"}) {
        SCOPED_TRACE(name);
        auto fd = open_destination_file(p(name), 0600);
        ASSERT_TRUE(fd) << fd.error().text(p(name));
        EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << "writes block as usual";
        EXPECT_EQ(::write(fd->get(), "x", 1), 1);
        EXPECT_EQ(fd->close(), 0);
        EXPECT_EQ(read_file(p(name)), "x");
    }
    struct stat st {};
    ASSERT_EQ(::stat(p("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// An empty file is left as it is: a truncate would mark it on ext4 for a flush to disk at
// its close, which cost a local copy two thirds of its speed. A truncate shows in the
// file's modification time even when it changes no length, so an old time that stays
// says none was made.
TEST_F(DestinationOpenTest, LeavesAnEmptyFileUncut) {
    sandbox.write_file("empty.txt", "");
    const timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p("empty.txt").c_str(), old_times, 0), 0);
    auto fd = open_destination_file(p("empty.txt"), 0644);
    ASSERT_TRUE(fd) << fd.error().text(p("empty.txt"));
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000) << "the empty file was truncated";
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(DestinationOpenTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
    ASSERT_EQ(::mkfifo(p("lonely.fifo").c_str(), 0644), 0);
    const ReadFifo read_fifo(sandbox.path("read.fifo"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UniqueFd socket_owner(sock);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p("sock").c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_directories(p("folder"));

    struct Case {
        std::string path;
        OpenFailure::Kind kind;
        std::optional<int> error;  // the system error, where there is one
    };
    const std::vector<Case> cases = {
        {p("lonely.fifo"), OpenFailure::Kind::not_regular, std::nullopt},  // no reader: the open would wait
        {p("read.fifo"), OpenFailure::Kind::not_regular, std::nullopt},    // a reader: bytes would vanish
        {"/dev/null", OpenFailure::Kind::not_regular, std::nullopt},
        {p("sock"), OpenFailure::Kind::not_regular, std::nullopt},
        {p("folder"), OpenFailure::Kind::system, EISDIR},
        {p("missing/x"), OpenFailure::Kind::system, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto fd = open_destination_file(c.path, 0644);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().kind, c.kind);
        if (c.error) {
            EXPECT_EQ(fd.error().error.value(), *c.error);
        }
        if (c.kind == OpenFailure::Kind::not_regular) {
            EXPECT_EQ(fd.error().text(c.path), c.path + " is not a regular file");
        }
    }
    char byte = 0;
    EXPECT_LE(::read(read_fifo.reader.get(), &byte, 1), 0) << "nothing reached the reader";
}

TEST_F(DestinationOpenTest, InsideAFolderALinkIsRefusedAndAFifoIsNamed) {
    sandbox.write_file("outside.txt", "keep");
    fs::create_directories(p("dir"));
    fs::create_symlink(p("outside.txt"), p("dir/link.txt"));
    ASSERT_EQ(::mkfifo(p("dir/pipe.txt").c_str(), 0644), 0);
    const UniqueFd dir(::open(p("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());

    auto link = open_destination_file_at(dir.get(), "link.txt", 0644);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, OpenFailure::Kind::link);
    EXPECT_EQ(read_file(p("outside.txt")), "keep");

    auto pipe = open_destination_file_at(dir.get(), "pipe.txt", 0644);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().kind, OpenFailure::Kind::not_regular);

    auto made = open_destination_file_at(dir.get(), "made.txt", 0644);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_regular_file(p("dir/made.txt")));
}

// A refused write creates nothing: a file the open made for it goes again, a file that
// was there before stays as it was, in both ways of opening.
TEST_F(DestinationOpenTest, ARefusedOpenLeavesNoFileItMadeAndKeepsAnOldOne) {
    sandbox.write_file("dir/old.txt", "previous contents");
    const UniqueFd dir(::open(p("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    // Refused only once open, where the open may already have made the file.
    const DestinationCheck refuse = [](const DestinationAt& at) -> std::optional<std::string> {
        if (!at.opened) return std::nullopt;
        return "refused";
    };
    for (const bool at : {false, true}) {
        for (const std::string name : {"new.txt", "old.txt"}) {
            SCOPED_TRACE(std::string(at ? "inside a folder: " : "by path: ") + name);
            auto fd = at ? open_destination_file_at(dir.get(), name, 0644, refuse)
                         : open_destination_file(p("dir/" + name), 0644, refuse);
            ASSERT_FALSE(fd);
            EXPECT_EQ(fd.error().kind, OpenFailure::Kind::refused);
            EXPECT_EQ(fd.error().refusal, "refused");
            if (name == "new.txt") {
                EXPECT_FALSE(fs::exists(fs::symlink_status(p("dir/new.txt")))) << "the refused file was left";
            } else {
                EXPECT_EQ(read_file(p("dir/old.txt")), "previous contents");
            }
        }
    }
}

}  // namespace
}  // namespace kestrin::platform
