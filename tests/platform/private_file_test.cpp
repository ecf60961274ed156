// Private files: a copy that never replaces what is there, and the temporary files a killed
// writer left behind, removed while a live writer's and everything else stay.
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sandbox.hpp"

namespace kestrin::platform {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;

class PrivateFileTest : public SandboxTest {
  protected:
    fs::path dir() const { return sandbox.path("cfg"); }
    fs::path target() const { return dir() / "config.toml"; }
    fs::path beside(const std::string& name) const { return dir() / name; }
    fs::path put(const std::string& name, const std::string& text = "agent_key = \"secret\"\n") const {
        return sandbox.write_file("cfg/" + name, text);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(PrivateFileTest, ANewFileNeverReplacesOneThatIsThere) {
    fs::create_directories(dir());
    ASSERT_TRUE(write_new_private_file(beside("copy"), "first"));
    const auto again = write_new_private_file(beside("copy"), "second");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::file_exists);
    EXPECT_EQ(read_file(beside("copy")), "first");
    struct stat st {};
    ASSERT_EQ(::stat(beside("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"copy"}) << "no temporary file stays";
}

// A write killed before its rename leaves its temporary file; the next start removes exactly those.
TEST_F(PrivateFileTest, LeftoverTemporariesAreRemovedAndNothingElse) {
    const std::string hex = "0123456789abcdef";
    const fs::path left = put(".config.toml." + hex + ".tmp");
    const fs::path left_copy = put(".config.toml.unreadable.2.fedcba9876543210.tmp");
    // A writer that is still going holds its file.
    const fs::path held = put(".config.toml.00000000aaaaaaaa.tmp");
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
    // Names that are not a writer's temporary files of config.toml.
    const std::vector<std::string> others = {
        "config.toml",
        ".config.toml.tmp",
        "config.toml." + hex + ".tmp",
        ".other." + hex + ".tmp",
        ".config.toml." + hex + ".TMP",
        ".config.toml.0123456789ABCDEF.tmp",
        ".config.toml.0123.tmp",
    };
    for (const auto& n : others) put(n);
    // Things named like one that are not our regular files.
    ASSERT_EQ(::mkfifo(beside(".config.toml.1111111111111111.tmp").c_str(), 0600), 0);
    const fs::path elsewhere = sandbox.write_file("elsewhere", "untouched");
    fs::create_symlink(elsewhere, beside(".config.toml.2222222222222222.tmp"));
    const fs::path foreign = put(".config.toml.3333333333333333.tmp");
    ASSERT_EQ(::chown(foreign.c_str(), 54321, 54321), 0);

    const auto removed = remove_abandoned_temporaries(target());
    ::close(held_fd);

    EXPECT_EQ(std::set<fs::path>(removed.begin(), removed.end()), (std::set<fs::path>{left, left_copy}));
    std::vector<std::string> expected = others;
    for (const char* n : {".config.toml.00000000aaaaaaaa.tmp", ".config.toml.1111111111111111.tmp",
                          ".config.toml.2222222222222222.tmp", ".config.toml.3333333333333333.tmp"})
        expected.emplace_back(n);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(read_file(elsewhere), "untouched");
    EXPECT_TRUE(remove_abandoned_temporaries(sandbox.path("missing/config.toml")).empty());
}

// The writer holds its temporary file until the rename: a clean-up meanwhile leaves it alone.
TEST_F(PrivateFileTest, AWriteAndACleanUpAtOnceBothEndWell) {
    fs::create_directories(dir());
    for (int round = 0; round < 50; ++round) {
        std::jthread cleaner([&] {
            for (int i = 0; i < 20; ++i) static_cast<void>(remove_abandoned_temporaries(target()));
        });
        const std::string text = "round " + std::to_string(round);
        const auto written = write_private_file(target(), text);
        ASSERT_TRUE(written) << written.error().message();
        cleaner.join();
        ASSERT_EQ(read_file(target()), text);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace kestrin::platform
