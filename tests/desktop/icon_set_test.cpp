// The icon set's files for other platforms are committed rendered; their headers must list the
// sizes each platform looks for, and every image they index must lie inside the file.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the whole file as bytes; a missing file gives an empty vector, which the size checks then
// reject.
std::vector<unsigned char> read_icon(const std::string& name) {
    std::ifstream in(std::string(KESTRIN_SOURCE_DIR) + "/icons/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads 1 to 4 bytes starting at at, last byte first, so later bytes land higher: bytes 0x01 0x02
// give 0x0201, which is 513.
std::uint32_t little_endian(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

std::uint32_t big_endian32(const std::vector<unsigned char>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// The ICO header is 6 bytes (reserved, type, image count), followed by one 16-byte directory entry
// per image.
TEST(IconSet, IcoHoldsSquareImagesOf16To256PixelsInsideTheFile) {
    const auto ico = read_icon("icon.ico");
    ASSERT_GE(ico.size(), 6u);
    EXPECT_EQ(little_endian(ico, 0, 2), 0u) << "reserved";
    EXPECT_EQ(little_endian(ico, 2, 2), 1u) << "type: icon";
    const std::uint32_t count = little_endian(ico, 4, 2);
    // The whole directory must fit in the file before any entry is read.
    ASSERT_GE(ico.size(), 6 + 16 * std::size_t{count});
    std::set<unsigned> sizes;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = 6 + 16 * std::size_t{i};
        // A width or height byte of 0 means 256 pixels.
        const unsigned width = ico[entry] == 0 ? 256 : ico[entry];
        const unsigned height = ico[entry + 1] == 0 ? 256 : ico[entry + 1];
        EXPECT_EQ(width, height);
        // Each entry holds its image's byte length at offset 8 and the image's start in the file
        // at offset 12.
        const std::uint32_t length = little_endian(ico, entry + 8, 4);
        const std::uint32_t offset = little_endian(ico, entry + 12, 4);
        EXPECT_GT(length, 0u);
        EXPECT_LE(std::size_t{offset} + length, ico.size()) << width << " px image overruns the file";
        sizes.insert(width);
    }
    // A set, so repeated widths collapse into one; the widths must be exactly these four.
    EXPECT_EQ(sizes, (std::set<unsigned>{16, 32, 48, 256}));
}

// An icns file is a 4-byte magic and a big-endian total length, followed by elements, each with a
// 4-byte type and a length that counts its own 8-byte header.
TEST(IconSet, IcnsHoldsImagesOf16To512PixelsWithTheMasksTheOldFormatsNeed) {
    const auto icns = read_icon("icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
    EXPECT_EQ(big_endian32(icns, 4), icns.size()) << "the header's length is the file's";
    // Element types and the pixel size each holds; masks are listed with the image they cover.
    const std::map<std::string, unsigned> images = {
        {"is32", 16}, {"il32", 32}, {"it32", 128}, {"ic08", 256}, {"ic09", 512}};
    const std::map<std::string, std::string> masks = {{"s8mk", "is32"}, {"l8mk", "il32"}, {"t8mk", "it32"}};
    std::set<unsigned> sizes;
    std::set<std::string> types;
    std::size_t at = 8;
    while (at + 8 <= icns.size()) {
        const std::string type(icns.begin() + static_cast<long>(at),
                               icns.begin() + static_cast<long>(at) + 4);
        const std::uint32_t length = big_endian32(icns, at + 4);
        // A length above 8 also guarantees that at moves forward, so the loop ends.
        ASSERT_GT(length, 8u) << type;
        ASSERT_LE(at + length, icns.size()) << type << " overruns the file";
        types.insert(type);
        if (auto image = images.find(type); image != images.end()) sizes.insert(image->second);
        at += length;
    }
    EXPECT_EQ(at, icns.size()) << "elements fill the file exactly";
    EXPECT_EQ(sizes, (std::set<unsigned>{16, 32, 128, 256, 512}));
    // types is a set, so each count is 0 or 1: a mask must be present exactly when its image is.
    for (const auto& [mask, image] : masks) {
        EXPECT_EQ(types.count(mask), types.count(image)) << mask << " goes with " << image;
    }
}

}  // namespace
