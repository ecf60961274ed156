/*
 * Decodes, checks and writes UTF-8 by one rule: the lead byte fixes the length and the allowed
 * range of the second byte, and every later byte must be a continuation byte. next_code_point and
 * is_valid_utf8 each apply this rule. to_utf8_lossy walks the bytes with next_code_point, keeping
 * valid runs and writing U+FFFD for each invalid one.
 */
#include "platform/utf8.hpp"

namespace kestrin::platform {

namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) {
    return b >= lo && b <= hi;
}

}  // namespace

char32_t next_code_point(std::string_view bytes, std::size_t& pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (in(b0, 0xC2, 0xDF)) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        len = 3;
        cp = b0 & 0x0F;
        // Narrowing the second byte after E0, and after F0 below, rejects overlong forms.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (in(b0, 0xF0, 0xF4)) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        ++pos;
        return kReplacementChar;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 1; k < len; ++k, ++i) {
        const bool ok = i < bytes.size() && (k == 1 ? in(byte(i), lo, hi) : in(byte(i), 0x80, 0xBF));
        if (!ok) {
            // Stopping before the bad byte lets it be read again as a new start: E2 82 41 gives
            // U+FFFD for E2 82, then A.
            pos = i;  // the maximal subpart ends before the offending byte
            return kReplacementChar;
        }
        // For E2 82 AC, cp starts at 2, becomes 0x82 and then 0x20AC.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    pos = i;
    return cp;
}

// The encoded length changes at 0x80, 0x800 and 0x10000: 0x20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The end is checked before any continuation byte is read.
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(bytes, pos);
        // A U+FFFD already in the input decodes to the same value and is written back as the same
        // three bytes.
        if (cp == kReplacementChar) {
            append_utf8(out, cp);
        } else {
            // A valid sequence is copied as it stands, not encoded again.
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace kestrin::platform
