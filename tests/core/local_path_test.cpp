/*
 * Tests is_local_path. It answers true for a file, a folder or a link whose target exists, and
 * false for a dangling link, a missing file, a relative server path, empty text, or text with a
 * NUL anywhere in it.
 */
#include "core/local_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/sandbox.hpp"

namespace fs = std::filesystem;
using kestrin::core::is_local_path;

namespace {

class LocalPathTest : public kestrin::testing::SandboxTest {};

TEST_F(LocalPathTest, OnlyWhatExistsHereUnderItsWholeNameIsLocal) {
    const fs::path file = sandbox.write_file("data/file.txt", "x");
    fs::create_symlink(file, sandbox.path("link"));
    fs::create_symlink(sandbox.path("gone"), sandbox.path("dangling"));
    // In each NUL case the part before the NUL names something real, so a check that read the text
    // as a C string would wrongly answer true.
    const std::string nul(1, '\0');
    struct Case {
        const char* name;
        std::string path;
        bool local;
    } cases[] = {
        {"a file", file.string(), true},
        {"a folder", sandbox.path("data").string(), true},
        {"a link to a file", sandbox.path("link").string(), true},
        {"a link to nothing", sandbox.path("dangling").string(), false},
        {"a missing file", sandbox.path("data/none.txt").string(), false},
        {"a server path", "uploads/file.txt", false},
        {"empty", "", false},
        {"a file's name, then a NUL", file.string() + nul + "rest", false},
        {"a NUL at the end", file.string() + nul, false},
        {"a folder's name, a NUL, then a name inside it", sandbox.path("data").string() + nul + "/file.txt",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_path(c.path), c.local) << c.name;
}

}  // namespace
