// Packing: the compressibility table, archive names, the folder walk and its
// rules, levels and methods, all checked by reading the archive back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>

#include "core/compression/zip.hpp"
#include "fixtures/sandbox.hpp"
#include "zip_test_util.hpp"

namespace kestrin::core::compression {
namespace {

namespace fs = std::filesystem;
using kestrin::testing::ArchivedEntry;
using kestrin::testing::read_archive;
using kestrin::testing::read_file;
using kestrin::testing::SandboxTest;

// Entry names in the order read_archive returns them, used for order and set checks.
std::vector<std::string> names(const std::vector<ArchivedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// Repeats numbered lines and cuts the result to exactly size bytes, which gives text that deflates
// well. text_of(0) is empty and text_of(100) ends mid-line at 100 bytes.
std::string text_of(std::size_t size) {
    std::string s;
    while (s.size() < size) s += "line " + std::to_string(s.size()) + " of a text that compresses well\n";
    s.resize(size);
    return s;
}

// Only the extension after the last dot of the final path component counts, and it is matched
// case-sensitively. Packed formats score 1.0 and text formats 0.3. Everything else scores 0.6,
// including no extension, a leading-dot name, a trailing dot, "REPORT.JPG" and "a.Txt".
// "folder.json/" still reads as json, while "dir.txt/file" has no extension.
TEST(CompressibilityTest, JudgesTheLastNamesExtensionExactly) {
    const std::vector<std::pair<std::string, double>> cases = {
        {"report.jpg", 1.0},
        {"REPORT.JPG", 0.6},
        {"a.gz", 1.0},
        {"a.xz", 1.0},
        {"a.7z", 1.0},
        {"a.zip", 1.0},
        {"a.bz2", 1.0},
        {"a.rar", 1.0},
        {"a.mp3", 1.0},
        {"a.mp4", 1.0},
        {"a.jpeg", 1.0},
        {"a.png", 1.0},
        {"a.gif", 1.0},
        {"a.pdf", 1.0},
        {"a.js", 0.3},
        {"a.md", 0.3},
        {"a.json", 0.3},
        {"a.html", 0.3},
        {"a.txt", 0.3},
        {"data/report.csv", 0.3},
        {"a.xml", 0.3},
        {"a.css", 0.3},
        {"app.log", 0.3},
        {"a.tar", 0.6},
        {"backup.tar.gz", 1.0},
        {"noextension", 0.6},
        {".profile", 0.6},
        {".hidden.txt", 0.3},
        {"trailing.", 0.6},
        {"dir.txt/file", 0.6},
        {"folder.json/", 0.3},
        {"a.Txt", 0.6},
        {"a.bin", 0.6},
        {"..", 0.6},
        {"", 0.6},
        {"a.\xff\xfe", 0.6},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(estimate_compressibility(path), expected) << path;
    }
}

// Only the last extension of the final component is replaced, so "report.tar.gz" becomes
// "report.tar.zip". A name without an extension, or with only a leading dot, gets ".zip" added. A
// trailing slash is dropped first, and a dot in a parent folder name is ignored.
TEST(CompressedPathTest, ReplacesOrAddsTheExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.csv", "report.zip"},
        {"/data/report.tar.gz", "/data/report.tar.zip"},
        {"/data/batch", "/data/batch.zip"},
        {"/home/u/.profile", "/home/u/.profile.zip"},
        {"/data/batch/", "/data/batch.zip"},
        {"rel/dir.v2/file", "rel/dir.v2/file.zip"},
        {"x.zip", "x.zip"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(compressed_path_for(source).string(), expected) << source;
    }
}

// The io message quotes the system text and the number of the error code; file_exists is EEXIST,
// 17 on Linux.
TEST(CompressionErrorTest, Messages) {
    EXPECT_EQ(CompressionError::file_too_large("/a/b", 101, 100).message(),
              "File too large: /a/b (size: 101, max: 100)");
    EXPECT_EQ(CompressionError::zip("Not a zip archive").message(), "ZIP error: Not a zip archive");
    EXPECT_EQ(CompressionError::file_not_found("/x").message(), "File not found: /x");
    EXPECT_EQ(CompressionError::directory_traversal("/o/x").message(), "Directory traversal detected: /o/x");
    EXPECT_EQ(CompressionError::failed("boom").message(), "Compression failed: boom");
    EXPECT_EQ(CompressionError::io(std::make_error_code(std::errc::file_exists)).message(),
              "I/O error: File exists (os error 17)");
}

using CompressFileTest = SandboxTest;

// The archive goes beside the source with the extension swapped. It holds the bare file name,
// deflated, with mode 0100644, and the source is left unchanged.
TEST_F(CompressFileTest, SingleFileGoesBesideItsSourceAndReadsBack) {
    const std::string content = text_of(200000);
    const auto source = sandbox.write_file("data/report.csv", content);
    auto result = compress_file(CompressionConfig{}, source);
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_EQ(result->archive_path, sandbox.path("data/report.zip"));
    EXPECT_EQ(result->input_size, content.size());
    EXPECT_EQ(result->file_count, 1u);
    // compressed_size is the size of the whole archive file, headers included, not just the
    // entry's data.
    EXPECT_EQ(result->compressed_size, fs::file_size(result->archive_path));
    EXPECT_TRUE(result->reduced);
    // ratio is archive bytes divided by input bytes. reduced holds because 200000 bytes of
    // repeated text shrink far below that.
    EXPECT_DOUBLE_EQ(result->ratio, static_cast<double>(result->compressed_size) / content.size());

    const auto entries = read_archive(result->archive_path);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "report.csv");
    EXPECT_EQ(entries[0].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[0].content, content);
    EXPECT_EQ(entries[0].attributes >> 16, 0100644u);
    EXPECT_EQ(read_file(source), content);
}

// Each case packs the same 300000 bytes from its own folder, so the archives never collide on one
// name.
TEST_F(CompressFileTest, LevelsAndMethods) {
    const std::string content = text_of(300000);
    struct Case {
        CompressionConfig config;
        std::uint16_t method;
    };
    auto cfg = [](CompressionMethod m, CompressionLevel l) {
        CompressionConfig c;
        c.method = m;
        c.level = l;
        return c;
    };
    const std::vector<Case> cases = {
        {cfg(CompressionMethod::zip, CompressionLevel::fastest()), ZIP_CM_DEFLATE},
        {cfg(CompressionMethod::zip, CompressionLevel::default_level()), ZIP_CM_DEFLATE},
        {cfg(CompressionMethod::zip, CompressionLevel::best()), ZIP_CM_DEFLATE},
        {cfg(CompressionMethod::zip, CompressionLevel::numeric(200)), ZIP_CM_DEFLATE},  // capped at 9
        {cfg(CompressionMethod::store, CompressionLevel::best()), ZIP_CM_STORE},
        {cfg(CompressionMethod::store, CompressionLevel::numeric(0)), ZIP_CM_STORE},
    };
    std::vector<std::uint64_t> sizes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto source = sandbox.write_file("case" + std::to_string(i) + "/notes.txt", content);
        auto result = compress_file(cases[i].config, source);
        ASSERT_TRUE(result) << i << ": " << result.error().message();
        const auto entries = read_archive(result->archive_path);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].method, cases[i].method) << i;
        EXPECT_EQ(entries[0].content, content) << i;
        sizes.push_back(entries[0].compressed_size);
        // General-purpose bits 1-2 of the local header tell the deflate option.
        const std::string raw = read_file(result->archive_path);
        // raw[6] is the low byte of the 16-bit flag field at offset 6 of the first local header.
        // Shifting right by 1 and masking with 3 keeps bits 1-2.
        const int option = (static_cast<unsigned char>(raw[6]) >> 1) & 3;
        // libzip writes 2 ("fast") for levels 1-2, 0 for normal, 1 for level 9.
        const int expected_option = i == 0 ? 2 : (i == 2 || i == 3) ? 1 : 0;
        if (cases[i].method == ZIP_CM_DEFLATE) {
            EXPECT_EQ(option, expected_option) << i;
        }
    }
    // Fastest must come out strictly larger than default, and best may tie default. 200 must equal
    // best byte for byte, which shows the cap. Both store cases keep exactly the content's size.
    EXPECT_GT(sizes[0], sizes[1]);
    EXPECT_GE(sizes[1], sizes[2]);
    EXPECT_EQ(sizes[2], sizes[3]);
    EXPECT_EQ(sizes[4], content.size());
    EXPECT_EQ(sizes[5], content.size());
}

// A numeric level 0 with the default zip method is refused by libzip, while the same level with
// store passes in LevelsAndMethods.
TEST_F(CompressFileTest, NumericLevelZeroIsRefusedForFileEntries) {
    const auto source = sandbox.write_file("notes.txt", "hello");
    CompressionConfig config;
    config.level = CompressionLevel::numeric(0);
    auto result = compress_file(config, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ZIP error: Invalid argument");
    // The partial archive this call created is gone, so a later packing can create it.
    EXPECT_FALSE(fs::exists(sandbox.path("notes.zip")));
}

// An existing report.zip makes packing fail with EEXIST instead of being replaced, and its bytes
// stay as they were.
TEST_F(CompressFileTest, AnExistingArchiveIsNeverOverwritten) {
    const auto source = sandbox.write_file("report.csv", "a,b\n1,2\n");
    const auto mine = sandbox.write_file("report.zip", "the user's own file");
    auto result = compress_file(CompressionConfig{}, source);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "I/O error: File exists (os error 17)");
    EXPECT_EQ(read_file(mine), "the user's own file");
}

// A missing source is reported by its path and leaves no archive behind.
TEST_F(CompressFileTest, MissingSource) {
    const auto missing = sandbox.path("nope.txt");
    auto result = compress_file(CompressionConfig{}, missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "File not found: " + missing.string());
    EXPECT_FALSE(fs::exists(sandbox.path("nope.zip")));
}

// The limit is inclusive: 100 bytes pass and 101 fail. Inside a folder, the error names the
// offending file, not the folder. Without a limit the same folder counts 2 files and sums 5 + 101
// bytes, with folders left out of both.
TEST_F(CompressFileTest, MaxFileSize) {
    const auto at_limit = sandbox.write_file("a/exact.txt", std::string(100, 'x'));
    const auto over = sandbox.write_file("b/over.txt", std::string(101, 'x'));
    sandbox.write_file("folder/small.txt", "small");
    const auto big_in_folder = sandbox.write_file("folder/sub/big.txt", std::string(101, 'y'));

    CompressionConfig limited;
    limited.max_file_size = 100;

    auto ok = compress_file(limited, at_limit);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(read_archive(ok->archive_path).at(0).content, std::string(100, 'x'));

    auto too_large = compress_file(limited, over);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), "File too large: " + over.string() + " (size: 101, max: 100)");
    EXPECT_FALSE(fs::exists(sandbox.path("b/over.zip")));

    auto folder = compress_file(limited, sandbox.path("folder"));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(),
              "File too large: " + big_in_folder.string() + " (size: 101, max: 100)");

    auto unlimited = compress_file(CompressionConfig{}, sandbox.path("folder"));
    ASSERT_TRUE(unlimited) << unlimited.error().message();
    EXPECT_EQ(unlimited->file_count, 2u);
    EXPECT_EQ(unlimited->input_size, 5u + 101u);
}

// The source folder gets no entry of its own, and its children are named relative to it. Each
// subfolder, the empty one included, gets an entry ending in a slash. Only the three files count
// toward file_count and toward input_size, which is 1 + 2 + 3.
TEST_F(CompressFileTest, FolderEntriesComeInWalkOrderWithFoldersMarked) {
    sandbox.write_file("batch/a.txt", "A");
    sandbox.write_file("batch/sub/b.txt", "BB");
    sandbox.write_file("batch/sub/deeper/c.txt", "CCC");
    fs::create_directories(sandbox.path("batch/empty"));
    auto result = compress_file(CompressionConfig{}, sandbox.path("batch"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->archive_path, sandbox.path("batch.zip"));
    EXPECT_EQ(result->file_count, 3u);
    EXPECT_EQ(result->input_size, 6u);

    const auto entries = read_archive(result->archive_path);
    const auto got = names(entries);
    ASSERT_FALSE(got.empty());
    // No entry for the folder itself: unzip would fail on a "/" entry.
    EXPECT_EQ(
        std::set<std::string>(got.begin(), got.end()),
        (std::set<std::string>{"a.txt", "sub/", "sub/b.txt", "sub/deeper/", "sub/deeper/c.txt", "empty/"}));
    // Depth first: every entry comes after the folder holding it, and a folder's
    // contents directly follow it.
    auto pos = [&](const std::string& n) { return std::find(got.begin(), got.end(), n) - got.begin(); };
    EXPECT_LT(pos("sub/"), pos("sub/b.txt"));
    EXPECT_LT(pos("sub/deeper/"), pos("sub/deeper/c.txt"));
    // sub/deeper/ holds only c.txt, so in a depth-first walk nothing can come between them. sub/
    // is only checked with LT because sub/deeper/ and its file may sit between it and b.txt.
    EXPECT_EQ(pos("sub/deeper/") + 1, pos("sub/deeper/c.txt"));
    for (const auto& e : entries) {
        // Folder entries carry 040755 and file entries 0100644, both in the high 16 bits of the
        // external attributes.
        if (e.name.back() == '/') {
            EXPECT_EQ(e.attributes >> 16, 040755u) << e.name;
        } else {
            EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
        }
    }
    EXPECT_EQ(entries[static_cast<std::size_t>(pos("sub/deeper/c.txt"))].content, "CCC");
}

// A path counts as hidden if any component starts with a dot, and this applies to the source path
// as given, not just to names inside the walk.
TEST_F(CompressFileTest, HiddenRules) {
    sandbox.write_file("src/visible.txt", "v");
    sandbox.write_file("src/.secret", "s");
    sandbox.write_file("src/.git/config", "c");
    sandbox.write_file(".cache/inner/file.txt", "f");

    CompressionConfig with_hidden;
    with_hidden.include_hidden = true;

    struct Case {
        std::string source;
        bool include_hidden;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"src", false, {"visible.txt"}},
        {"src", true, {"visible.txt", ".secret", ".git/", ".git/config"}},
        // Below a hidden folder everything is hidden, the source folder included.
        {".cache/inner", false, {}},
        {".cache/inner", true, {"file.txt"}},
    };
    for (const auto& c : cases) {
        CompressionConfig config;
        config.include_hidden = c.include_hidden;
        const auto source = sandbox.path(c.source);
        auto result = compress_file(config, source);
        ASSERT_TRUE(result) << c.source << ": " << result.error().message();
        const auto got = names(read_archive(result->archive_path));
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.expected)
            << c.source << " " << c.include_hidden;
        // Removes the archive so the next case packing the same folder is not refused because the
        // archive already exists.
        fs::remove(result->archive_path);
    }

    // A relative source starting with "." counts as hidden too.
    const auto cwd = fs::current_path();
    // The working directory is restored before the ASSERT below, because a failing ASSERT returns
    // at once and would leave the process inside the sandbox.
    fs::current_path(sandbox.path("src"));
    // "../src" begins with "..", so the whole source is hidden. An archive is still written beside
    // it, at sandbox/src.zip, but it is empty.
    auto relative = compress_file(CompressionConfig{}, "../src");
    fs::current_path(cwd);
    ASSERT_TRUE(relative) << relative.error().message();
    EXPECT_TRUE(read_archive(sandbox.path("src.zip")).empty());
    EXPECT_EQ(relative->file_count, 0u);
    // An empty input gives a ratio of 1.0.
    EXPECT_EQ(relative->ratio, 1.0);
}

// Without following, a link to a file is packed with the target's bytes under the link's name, and
// a link to a folder becomes a folder entry with no contents. The dangling link and the FIFO are
// left out.
TEST_F(CompressFileTest, SymlinksInTheWalk) {
    sandbox.write_file("outside/target.txt", "target");
    sandbox.write_file("outside/deep/inner.txt", "inner");
    sandbox.write_file("src/plain.txt", "plain");
    fs::create_symlink(sandbox.path("outside/target.txt"), sandbox.path("src/file-link"));
    fs::create_symlink(sandbox.path("outside"), sandbox.path("src/dir-link"));
    // outside/loop points back at src, so following dir-link would reach src again.
    fs::create_symlink(sandbox.path("src"), sandbox.path("outside/loop"));  // a loop when followed
    fs::create_symlink(sandbox.path("missing"), sandbox.path("src/dangling"));
    // A FIFO is neither a regular file nor a folder, so the walk must leave it out.
    ASSERT_EQ(::mkfifo(sandbox.path("src/pipe").c_str(), 0644), 0);

    auto not_followed = compress_file(CompressionConfig{}, sandbox.path("src"));
    ASSERT_TRUE(not_followed) << not_followed.error().message();
    auto entries = read_archive(not_followed->archive_path);
    auto got = names(entries);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"plain.txt", "file-link", "dir-link/"}));
    for (const auto& e : entries) {
        if (e.name == "file-link") {
            EXPECT_EQ(e.content, "target");
        }
    }
    fs::remove(not_followed->archive_path);

    CompressionConfig follow;
    follow.follow_symlinks = true;
    // With following on, dir-link's contents are packed under it but the loop is not entered. The
    // four files are plain.txt, file-link, dir-link/target.txt and dir-link/deep/inner.txt.
    auto followed = compress_file(follow, sandbox.path("src"));
    ASSERT_TRUE(followed) << followed.error().message();
    got = names(read_archive(followed->archive_path));
    const std::set<std::string> set(got.begin(), got.end());
    EXPECT_TRUE(set.contains("dir-link/deep/inner.txt"));
    EXPECT_TRUE(set.contains("dir-link/target.txt"));
    EXPECT_FALSE(set.contains("dir-link/loop/"));
    EXPECT_EQ(followed->file_count, 4u);

    // A source that is itself a link to a folder is packed with its contents.
    fs::create_symlink(sandbox.path("outside"), sandbox.path("source-link"));
    // A link given as the source is followed even with follow_symlinks off. Inside it,
    // outside/loop is still kept as a folder entry without contents.
    auto via_link = compress_file(CompressionConfig{}, sandbox.path("source-link"));
    ASSERT_TRUE(via_link) << via_link.error().message();
    got = names(read_archive(via_link->archive_path));
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"target.txt", "deep/", "deep/inner.txt", "loop/"}));
}

}  // namespace
}  // namespace kestrin::core::compression

namespace kestrin::core::compression {
namespace {

// Runs in `folder` for the object's lifetime.
class ScopedCwd {
  public:
    // Saves the current directory before switching, so the destructor can return to it.
    explicit ScopedCwd(const fs::path& folder) : before_(fs::current_path()) { fs::current_path(folder); }
    // Runs on any scope exit, including an ASSERT that returns early, so later tests start in the
    // original directory.
    ~ScopedCwd() { fs::current_path(before_); }

  private:
    fs::path before_;
};

// "." and ".." stand for a folder the path does not name: its archive goes beside it.
TEST_F(CompressFileTest, DotSourcesArePackedBesideTheFolderNotIntoIt) {
    // "sub/." names the folder sub, so its archive is batch/sub.zip. From batch, ".." is data,
    // which is packed to sandbox/data.zip.
    const fs::path batch = sandbox.path("data/batch");
    fs::create_directories(batch / "sub");
    ScopedCwd cwd(batch);
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {".", sandbox.path("data/batch.zip")},
        {"./", sandbox.path("data/batch.zip")},
        {"sub/.", batch / "sub.zip"},
        {"..", sandbox.path("data.zip")},
        {(batch / ".").string(), sandbox.path("data/batch.zip")},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(compressed_path_for(source), expected) << source;
    }
    sandbox.write_file("data/batch/a.txt", "abc");
    auto result = compress_file(CompressionConfig{}, ".");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->archive_path, sandbox.path("data/batch.zip"));
    // Packing "." must not just append ".zip" to the dot name and create "..zip" inside the
    // folder.
    EXPECT_FALSE(fs::exists(batch / "..zip"));
}

// Reads a 16-bit field low byte first; for example the bytes 0x21 0x00 give 33.
std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Entry times are written in UTC whatever the machine's time zone.
TEST_F(CompressFileTest, EntryTimesAreUtc) {
    const auto source = sandbox.write_file("t/report.csv", text_of(100));
    // Taken before packing. The check below allows 2 seconds less because DOS times keep only even
    // seconds.
    const std::time_t before = std::time(nullptr);
    {
        // The POSIX TZ value XYZ-11 puts local time 11 hours ahead of UTC, so a local-time stamp
        // would fall far outside the window. It is held in an optional so it can be reset before
        // the ASSERT.
        std::optional<kestrin::testing::ScopedEnv> tz(std::in_place, "TZ", "XYZ-11");
        // tzset makes the C library reread TZ after the environment changes.
        tzset();
        auto result = compress_file(CompressionConfig{}, source);
        tz.reset();
        tzset();
        ASSERT_TRUE(result) << result.error().message();
    }
    const std::time_t after = std::time(nullptr);
    // The local file header of the first entry: time at byte 10, date at byte 12 (DOS form).
    const std::string bytes = read_file(sandbox.path("t/report.zip"));
    ASSERT_GE(bytes.size(), 14u);
    const std::uint16_t time = le16(bytes, 10);
    const std::uint16_t date = le16(bytes, 12);
    std::tm written{};
    // DOS date: bits 9-15 hold years since 1980 (tm_year counts from 1900, hence +80), bits 5-8
    // the month counted from 1, and bits 0-4 the day.
    written.tm_year = (date >> 9) + 80;
    written.tm_mon = ((date >> 5) & 0xf) - 1;
    written.tm_mday = date & 0x1f;
    // DOS time: bits 11-15 hold the hour, bits 5-10 the minute, and bits 0-4 the seconds halved.
    written.tm_hour = time >> 11;
    written.tm_min = (time >> 5) & 0x3f;
    written.tm_sec = (time & 0x1f) * 2;
    // timegm reads the fields as UTC, so the result lands in the window only if the writer used
    // UTC.
    const std::time_t as_utc = timegm(&written);
    EXPECT_GE(as_utc, before - 2);
    EXPECT_LE(as_utc, after);
}

TEST_F(CompressFileTest, AFileWhoseLengthChangedSinceTheWalkFailsThePackingAsChanged) {
    const fs::path folder = sandbox.path("batch");
    sandbox.write_file("batch/a.csv", text_of(5000));
    sandbox.write_file("batch/b.csv", text_of(5000));
    // Files are read in walk order: a packing of the unchanged folder tells which comes second.
    ASSERT_TRUE(write_zip_archive(CompressionConfig{}, folder, sandbox.path("order.zip")));
    const auto order = names(read_archive(sandbox.path("order.zip")));
    ASSERT_EQ(order.size(), 2u);
    // The file read second is the one changed in the middle of each packing below.
    const fs::path second = folder / order[1];

    // Both a grown file (9000 bytes) and a shrunk one (100 bytes) must be caught.
    for (const std::size_t after : {std::size_t{9000}, std::size_t{100}}) {
        SCOPED_TRACE(after);
        // Each round starts again from the 5000-byte file, undoing the previous round's change.
        sandbox.write_file("batch/" + order[1], text_of(5000));
        // Changed once the first file is read: after the walk, before its own reading.
        ZipControl control;
        int read = 0;
        // after_file runs after each file is read. Only its first call rewrites second, so the
        // walk has already measured that file but it has not yet been read.
        control.after_file = [&] {
            if (++read == 1) std::ofstream(second, std::ios::binary | std::ios::trunc) << text_of(after);
        };
        const fs::path archive = sandbox.path("changed.zip");
        auto result =
            write_zip_archive(CompressionConfig{}, folder, archive, platform::SourceLinks::follow, control);
        ASSERT_FALSE(result) << "an archive of a file other than the one walked was written";
        EXPECT_EQ(result.error().kind(), CompressionError::Kind::SourceChanged);
        EXPECT_EQ(result.error().message(), "File changed while it was packed: " + second.string());
        // The failed packing leaves no partial archive.
        EXPECT_FALSE(fs::exists(archive));
    }
}

TEST_F(CompressFileTest, AnArchiveManyTimesItsWriteBufferReadsBackWhole) {
    // Incompressible files larger than the buffer the archive is written through, between
    // hundreds of small entries whose headers are filled in after their data.
    const fs::path folder = sandbox.path("big");
    // 300 small text files of 0 to 299 bytes.
    for (int i = 0; i < 300; ++i)
        sandbox.write_file("big/small/s" + std::to_string(i) + ".txt", text_of(static_cast<std::size_t>(i)));
    // 3u << 20 is 3145728 bytes, and the next file is 1048593 bytes; random data that will not
    // shrink.
    kestrin::testing::write_random_file(folder / "r1.bin", 3u << 20, 11);
    kestrin::testing::write_random_file(folder / "r2.bin", (1u << 20) + 17, 12);
    auto result = compress_file(CompressionConfig{}, folder);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->compressed_size, fs::file_size(result->archive_path));

    const auto entries = read_archive(result->archive_path);
    ASSERT_EQ(entries.size(), 303u);  // the folder "small/" and its files, and the two others
    for (const auto& e : entries) {
        // Folder entries have no content to compare.
        if (e.name.back() == '/') continue;
        EXPECT_EQ(e.content, read_file(folder / e.name)) << e.name;
    }
}

}  // namespace
}  // namespace kestrin::core::compression
