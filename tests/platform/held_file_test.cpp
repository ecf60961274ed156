// A held file tells whether its writer still has it: held while the descriptor lives,
// nobody's once it is gone, and never taken for abandoned when it cannot be told.
#include "platform/held_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fixtures/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = kestrin::platform;
using HeldFile = kestrin::testing::SandboxTest;

TEST_F(HeldFile, IsHeldWhileItsDescriptorLivesAndNobodysAfter) {
    const fs::path path = sandbox.path("archive.zip");
    // umask cannot be read without setting it, so it is set to 0 and put straight back; the file
    // should then get 0640 less the masked bits, e.g. 0640 under a 022 mask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    {
        auto held = platform::create_held_file(path, 0640);
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all), 0640 & ~mask);
        EXPECT_FALSE(platform::nobody_holds(path)) << "held, in this process too";
        // While the first descriptor is still open, a second create on the same path fails with
        // file_exists rather than opening or replacing the file.
        const auto again = platform::create_held_file(path, 0600);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), std::errc::file_exists);
    }
    // The block above has ended the descriptor's life, so the same path now reads as nobody's.
    EXPECT_TRUE(platform::nobody_holds(path)) << "its writer is gone";
}

TEST_F(HeldFile, WhatCannotBeToldApartCountsAsHeld) {
    sandbox.write_file("target.zip", "x");
    fs::create_symlink(sandbox.path("target.zip"), sandbox.path("link.zip"));
    ASSERT_EQ(::mkfifo(sandbox.path("pipe.zip").c_str(), 0600), 0);
    fs::create_directories(sandbox.path("folder.zip"));
    // Only a missing path and an unheld regular file read as nobody's; a link, a fifo and a
    // directory must all read as held.
    struct Case {
        const char* name;
        bool nobody;
    } cases[] = {{"missing.zip", true},
                 {"target.zip", true},
                 {"link.zip", false},
                 {"pipe.zip", false},
                 {"folder.zip", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::nobody_holds(sandbox.path(c.name)), c.nobody);
    }
}

}  // namespace
