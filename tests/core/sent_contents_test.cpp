// The verdict on a source read through an open descriptor: what moved its length or its
// modification time changed it; what moved only its status-change time (a chmod, a hard link
// added or removed, a new version renamed over it, its removal) left it to the contents, read
// again through the same descriptor against the digest of what was sent.
#include "core/sent_contents.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/same_size_change.hpp"
#include "fixtures/sandbox.hpp"
#include "platform/regular_file.hpp"

namespace kestrin::core {
namespace {

namespace fs = std::filesystem;
using SentContentsTest = kestrin::testing::SandboxTest;

TEST_F(SentContentsTest, OnlyTheLengthTheTimeOrTheContentsTellAChange) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        SourceChange verdict;
    };
    std::vector<Case> cases = {
        {"left alone", [](const fs::path&) {}, SourceChange::none},
        {"grown", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }, SourceChange::size},
        {"its time moved",
         [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1)); },
         SourceChange::rewritten},
        {"its mode changed", [](const fs::path& f) { fs::permissions(f, fs::perms(0600)); },
         SourceChange::none},
        {"a name added", [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".2"); },
         SourceChange::none},
        {"a name removed", [](const fs::path& f) { fs::remove(f.string() + ".1"); }, SourceChange::none},
        {"replaced by a rename",
         [](const fs::path& f) {
             std::ofstream(f.string() + ".new") << std::string(4096, 'b');
             fs::rename(f.string() + ".new", f);
         },
         SourceChange::none},
        {"removed", [](const fs::path& f) { fs::remove(f); }, SourceChange::none},
    };
    for (auto& c : kestrin::testing::same_size_changes())
        cases.push_back({c.name, c.change, c.keeps_time ? SourceChange::contents : SourceChange::rewritten});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = sandbox.write_file("v" + std::to_string(++n), std::string(4096, 'a'));
        fs::create_hard_link(file, file.string() + ".1");
        kestrin::testing::wait_past_status_change_of(file, sandbox.path("probe"));
        auto opened = platform::open_regular_file_with_status(file);
        ASSERT_TRUE(opened);
        SentContents sent;
        ASSERT_TRUE(sent.add_read(opened->fd, 0, 4096));
        const SentRange range{
            0, 4096,
            [digest = sent.finish()]() -> std::expected<std::string, std::error_code> { return digest; }};
        c.change(file);
        const auto verdict = source_change(opened->fd, opened->status, range);
        ASSERT_TRUE(verdict);
        EXPECT_EQ(*verdict, c.verdict);
    }
}

}  // namespace
}  // namespace kestrin::core
