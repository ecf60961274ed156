#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin::platform {

// A 16-byte UUID. Text form: hyphenated lower case (8-4-4-4-12).
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    [[nodiscard]] static Uuid new_v4();
    // Accepts the hyphenated, simple (32 digits), braced and urn:uuid: forms in any case.
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    [[nodiscard]] std::string to_string() const;
    // The first 8 hexadecimal digits of the text form.
    [[nodiscard]] std::string short_string() const { return to_string().substr(0, 8); }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
    std::size_t operator()(const Uuid& u) const noexcept;
};

}  // namespace kestrin::platform
