// Permission bits and stop requests in packing and unpacking: every entry records its
// own bits and gets them back, the archive is never more readable than its source,
// and a stop ends either side at the next file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/compression/zip.hpp"
#include "fixtures/sandbox.hpp"
#include "zip_test_util.hpp"

namespace kestrin::core::compression {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::RawEntry;
using kestrin::testing::read_archive;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;
using kestrin::testing::write_archive;

// Returns the permission bits plus setuid, setgid and sticky, and records a test failure if stat
// fails.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The umask can only be read by setting it, so it is set to 0 and put back at once.
unsigned current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Lists only the direct names in folder.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

using ZipModesTest = SandboxTest;

TEST_F(ZipModesTest, EntriesRecordTheirOwnBitsAndTheArchiveIsNoMoreReadableThanTheSource) {
    struct Case {
        std::string rel;
        unsigned mode;
    };
    const std::vector<Case> cases = {
        {"keys.txt", 0600}, {"run.sh", 0750}, {"sub/", 0700}, {"sub/a.txt", 0640}};
    for (const auto& c : cases) {
        if (c.rel.back() == '/')
            fs::create_directories(sandbox.path("tools/" + c.rel));
        else
            sandbox.write_file("tools/" + c.rel, "x");
    }
    // Bits are set only after every file and folder exists.
    for (const auto& c : cases) fs::permissions(sandbox.path("tools/" + c.rel), fs::perms(c.mode));
    // 0710 for the packed folder: with its execute bits cleared this gives the archive's expected
    // 0600.
    fs::permissions(sandbox.path("tools"), fs::perms(0710));

    const fs::path archive = sandbox.path("tools.zip");
    auto packed = write_zip_archive(CompressionConfig{}, sandbox.path("tools"), archive);
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(mode_of(archive), 0600u) << "the folder's read and write bits, no execute bit";
    std::map<std::string, unsigned> recorded;
    // The entry's Unix mode is the high 16 bits of its external attributes. 040000 marks a folder
    // and 0100000 a regular file.
    for (const auto& e : read_archive(archive)) recorded[e.name] = e.attributes >> 16;
    EXPECT_FALSE(recorded.contains("/")) << "no entry for the packed folder itself";
    for (const auto& c : cases) {
        EXPECT_EQ(recorded[c.rel], (c.rel.back() == '/' ? 040000u : 0100000u) | c.mode) << c.rel;
    }

    const fs::path single = sandbox.write_file("payroll.csv", "salary");
    fs::permissions(single, fs::perms(0640));
    ASSERT_TRUE(write_zip_archive(CompressionConfig{}, single, sandbox.path("payroll.zip")));
    // For a single file, the archive takes that file's 0640 unchanged.
    EXPECT_EQ(mode_of(sandbox.path("payroll.zip")), 0640u);
    EXPECT_EQ(read_archive(sandbox.path("payroll.zip")).at(0).attributes >> 16, 0100640u);
}

TEST_F(ZipModesTest, UnpackingGivesEveryEntryItsRecordedBitsWithoutSpecialOnes) {
    const fs::path archive = sandbox.path("in.zip");
    // The "/" entry records the bits for the output folder itself.
    write_archive(archive, {
                               {"/", "", 040750},
                               {"locked/", "", 040500},
                               {"locked/key.pem", "k", 0100400},
                               {"private.txt", "p", 0100600},
                               {"run.sh", "r", 0100750},
                               {"setuid", "s", 0104755},
                               {"sticky/", "", 041777},
                               {"plain.txt", "n", 0},  // no Unix bits recorded
                               {"implied/deep.txt", "d", 0100644},
                           });
    // A file already there with wider bits keeps none of them.
    sandbox.write_file("out/private.txt", "old");
    // The old file's 0666 must end up as the recorded 0600, not widened.
    fs::permissions(sandbox.path("out/private.txt"), fs::perms(0666));
    // out2 starts absent, so the unpack makes it.
    fs::remove_all(sandbox.path("out2"));

    for (const fs::path& out : {sandbox.path("out"), sandbox.path("out2")}) {
        SCOPED_TRACE(out);
        auto result = extract_archive(archive, out);
        ASSERT_TRUE(result) << result.error().message();
        const std::vector<std::pair<std::string, unsigned>> expected = {
            {"locked", 0500},
            {"locked/key.pem", 0400},
            {"private.txt", 0600},
            {"run.sh", 0750},
            {"setuid", 0755},
            {"sticky", 0777},
            {"plain.txt", 0644 & ~current_umask()},
            {"implied", 0755 & ~current_umask()},
        };
        for (const auto& [rel, mode] : expected) EXPECT_EQ(mode_of(out / rel), mode) << rel;
        EXPECT_EQ(read_file(out / "private.txt"), "p");
    }
    EXPECT_EQ(mode_of(sandbox.path("out2")), 0750u)
        << "an output folder the unpacking made gets the root's bits";
    EXPECT_NE(mode_of(sandbox.path("out")), 0750u) << "an output folder that was there keeps its own";
    // A 0500 folder stops its entries being removed, so owner write is restored before the sandbox
    // is cleaned.
    fs::permissions(sandbox.path("out/locked"), fs::perms(0700));
    fs::permissions(sandbox.path("out2/locked"), fs::perms(0700));
}

TEST_F(ZipModesTest, AStopEndsPackingAndUnpackingAtTheNextFile) {
    for (int i = 0; i < 3; ++i)
        sandbox.write_file("src/batch/f" + std::to_string(i) + ".txt", std::string(5000, 'a'));
    // The archive lies inside src, so after a stop the listing shows whether it or any temporary
    // file remains.
    const fs::path archive = sandbox.path("src/.batch.own.zip");

    std::stop_source stop;
    int files = 0;
    // The callback runs per file and requests the stop after the first one, so the check before
    // the second file ends the work.
    ZipControl stop_after_one{stop.get_token(),
                              [&] {
                                  if (++files == 1) stop.request_stop();
                              },
                              {}};
    auto packed = write_zip_archive(CompressionConfig{}, sandbox.path("src/batch"), archive,
                                    platform::SourceLinks::follow, stop_after_one);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().kind(), CompressionError::Kind::Stopped);
    // The message counts the files done against the total: 1 of 3.
    EXPECT_EQ(packed.error().message(), "Stopped after 1 of 3 files");
    EXPECT_EQ(names_in(sandbox.path("src")), std::set<std::string>{"batch"})
        << "neither the archive nor the ZIP library's temporary file stays";

    // A complete archive is packed without a stop, to test stopping the unpack.
    ASSERT_TRUE(write_zip_archive(CompressionConfig{}, sandbox.path("src/batch"), archive));
    std::stop_source unpack_stop;
    files = 0;
    ZipControl unpack_after_one{unpack_stop.get_token(),
                                [&] {
                                    if (++files == 1) unpack_stop.request_stop();
                                },
                                {}};
    auto unpacked = extract_archive(archive, sandbox.path("out"), unpack_after_one);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(), "Stopped after 1 of 3 files");
    // Exactly one file was unpacked before the stop took effect.
    EXPECT_EQ(names_in(sandbox.path("out")).size(), 1U);
}

TEST_F(ZipModesTest, AnOutputFolderThatWasThereKeepsItsBitsWhenItsPathPassesAFolderMadeOnTheWay) {
    // "fresh/../keep" names the folder keep, which is there, through a folder that is not yet.
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
        unsigned archive_mode;
    };
    const std::vector<Case> cases = {
        {"the archive records the root's bits", {{"/", "", 040755}, {"a.txt", "a"}}, 0644},
        {"the bits come from the archive file", {{"a.txt", "a"}}, 0640},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(++n);
        const fs::path keep = sandbox.path(tag + "/keep");
        fs::create_directories(keep);
        fs::permissions(keep, fs::perms(0700));
        const fs::path archive = sandbox.path(tag + "/in.zip");
        write_archive(archive, c.entries);
        // In the second case the archive file's own bits are the only source for a folder the
        // unpack makes.
        fs::permissions(archive, fs::perms(c.archive_mode));
        auto result = extract_archive(archive, sandbox.path(tag + "/fresh/../keep"));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(read_file(keep / "a.txt"), "a");
        // keep existed beforehand, so neither the recorded root bits nor the archive's bits change
        // its 0700.
        EXPECT_EQ(mode_of(keep), 0700u) << "a folder the unpacking did not make keeps its own bits";
    }
}

TEST_F(ZipModesTest, AnUnpackedFileGetsItsRecordedBitsWhateverTheUmask) {
    const fs::path archive = sandbox.path("in.zip");
    write_archive(archive, {{"shared.txt", "s", 0100664}, {"tool", "t", 0100755}, {"own.txt", "o", 0100600}});
    // Under 0077, 0664 and 0755 would become 0600 and 0700 if the umask were applied. Under 0
    // nothing is masked. Both must give the recorded bits.
    for (const mode_t mask : {mode_t{0077}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        const fs::path out = sandbox.path("out-" + std::to_string(mask));
        auto result = extract_archive(archive, out);
        ::umask(before);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(mode_of(out / "shared.txt"), 0664u);
        EXPECT_EQ(mode_of(out / "tool"), 0755u);
        EXPECT_EQ(mode_of(out / "own.txt"), 0600u);
    }
}

}  // namespace
}  // namespace kestrin::core::compression
