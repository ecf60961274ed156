/*
 * Test helpers for the ZIP tests: they read every entry of an archive back through libzip, write
 * archives of stored entries through libzip, and build a one-entry archive by hand whose size
 * fields disagree with its data. read_archive opens the archive read-only and discards the handle
 * afterwards, so it never rewrites the file. write_archive creates or truncates the target, and
 * libzip writes nothing to disk until zip_close. write_lying_archive does not use libzip. It
 * assembles a local header, the data, one central directory record and an end record with put16
 * and put32, low byte first.
 */
#include "zip_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace kestrin::testing {

std::vector<ArchivedEntry> read_archive(const std::filesystem::path& archive) {
    int code = 0;
    // With ZIP_RDONLY nothing is written back. If the open fails, the thrown message gives only
    // the path, not the libzip code stored in code.
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (za == nullptr) throw std::runtime_error("cannot open archive " + archive.string());
    std::vector<ArchivedEntry> out;
    const auto n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        ArchivedEntry e;
        e.name = st.name;
        e.method = st.comp_method;
        e.size = st.size;
        e.compressed_size = st.comp_size;
        zip_uint8_t opsys = 0;
        // The Unix mode sits in the high 16 bits of the external attributes. The host-system byte
        // read into opsys is dropped.
        zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &e.attributes);
        // If libzip cannot open an entry, that entry keeps empty content and the rest of the
        // archive is still read.
        if (zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0)) {
            char buf[8192];
            zip_int64_t r;
            // Reads 8 KiB chunks until zip_fread returns 0 at the end or a negative value.
            while ((r = zip_fread(f, buf, sizeof buf)) > 0)
                e.content.append(buf, static_cast<std::size_t>(r));
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

void write_archive(const std::filesystem::path& archive, const std::vector<RawEntry>& entries) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (za == nullptr) throw std::runtime_error("cannot create archive");
    for (const auto& e : entries) {
        // With freep 0, libzip does not take ownership of the bytes, so each e.content must stay
        // alive until zip_close below. Holding entries by reference for the whole call keeps them
        // alive.
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        // ZIP_FL_ENC_RAW stores the name bytes as given, with no encoding conversion.
        const auto idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
        if (idx < 0) throw std::runtime_error("cannot add " + e.name);
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        // The default unix_mode 0100644 is 0x81A4, which shifted up by 16 gives 0x81A40000.
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         e.unix_mode << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("cannot write archive");
}

namespace {
// Appends the low 16 bits of v, low byte first as ZIP fields require; for example 0x1234 becomes
// the bytes 34 12.
void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Writes the low half first, so 0x04034b50 becomes the bytes 50 4b 03 04.
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}
}  // namespace

void write_lying_archive(const std::filesystem::path& archive, const std::string& content,
                         std::uint32_t declared_size) {
    const std::string name = "bomb.bin";
    std::string z;
    // Local header, stored, no CRC check possible for the lie; the reader must
    // refuse before it gets that far.
    put32(z, 0x04034b50);
    put16(z, 20);
    put16(z, 0);
    put16(z, 0);  // stored
    put16(z, 0);
    put16(z, 0x21);
    put32(z, 0);  // crc
    // The compressed size is the real byte count, while the uncompressed size is declared_size. In
    // a stored entry the two are equal, so any other declared_size makes the headers contradict
    // the data.
    put32(z, static_cast<std::uint32_t>(content.size()));
    put32(z, declared_size);
    put16(z, static_cast<std::uint32_t>(name.size()));
    put16(z, 0);
    z += name;
    z += content;
    const auto cd_offset = static_cast<std::uint32_t>(z.size());
    put32(z, 0x02014b50);
    // In the version-made-by field, high byte 3 marks Unix so readers use the mode in the external
    // attributes, and low byte 0x14 is 20, the same as version needed.
    put16(z, 0x0314);
    put16(z, 20);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0x21);
    put32(z, 0);
    put32(z, static_cast<std::uint32_t>(content.size()));
    // Repeats the local header's size pair, so a reader trusting either copy sees the same claim.
    put32(z, declared_size);
    put16(z, static_cast<std::uint32_t>(name.size()));
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    put16(z, 0);
    // A regular-file mode of 0100644 in the high 16 bits, then the local header offset, which is 0
    // because the entry opens the file.
    put32(z, 0100644u << 16);
    put32(z, 0);
    z += name;
    const auto cd_size = static_cast<std::uint32_t>(z.size()) - cd_offset;
    // End record: disk numbers 0, one entry on this disk and one in total, the directory's size
    // and offset, and an empty comment.
    put32(z, 0x06054b50);
    put16(z, 0);
    put16(z, 0);
    put16(z, 1);
    put16(z, 1);
    put32(z, cd_size);
    put32(z, cd_offset);
    put16(z, 0);
    std::ofstream(archive, std::ios::binary) << z;
}

}  // namespace kestrin::testing
