/*
 * Makes random UUIDs through libuuid, reads the common text forms into 16 bytes, and writes the
 * hyphenated form back. parse removes an optional urn:uuid: prefix, in all lower or all upper
 * case, and then braces. It checks where the hyphens stand and then converts the 32 hex digits two
 * at a time.
 */
#include "platform/uuid.hpp"

#include <uuid/uuid.h>

#include <cstring>

namespace kestrin::platform {

Uuid Uuid::new_v4() {
    Uuid u;
    uuid_t raw;
    uuid_generate_random(raw);
    std::memcpy(u.bytes.data(), raw, 16);
    return u;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
    if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:"))
        t.remove_prefix(9);
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    std::string digits;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            const bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
            // A hyphen must stand at 8, 13, 18 and 23, and nowhere else.
            if (dash != (t[i] == '-')) return std::nullopt;
            if (!dash) digits += t[i];
        }
    } else if (t.size() == 32) {
        digits = std::string(t);
    } else {
        return std::nullopt;
    }
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return u;
}

std::string Uuid::to_string() const {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 groups.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0xF];
    }
    return out;
}

std::size_t UuidHash::operator()(const Uuid& u) const noexcept {
    std::size_t h = 1469598103934665603ULL;
    // Each byte is xored in and the hash is multiplied after it, so both a byte's value and its
    // position change the result.
    for (auto b : u.bytes) h = (h ^ b) * 1099511628211ULL;
    return h;
}

}  // namespace kestrin::platform
