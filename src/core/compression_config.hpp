#pragma once
// Settings of one ZIP packing: method, deflate level and the limits of the folder walk.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrin::core {

enum class CompressionMethod : std::uint8_t {
    zip,    // entries deflated (the default)
    store,  // entries stored uncompressed
};

[[nodiscard]] std::string_view to_string(CompressionMethod method);

// `Fastest`, `Default`, `Best` or a numeric level.
class CompressionLevel {
  public:
    enum class Kind : std::uint8_t { Fastest, Default, Best, Numeric };

    constexpr CompressionLevel() = default;
    [[nodiscard]] static constexpr CompressionLevel fastest() { return CompressionLevel(Kind::Fastest, 0); }
    [[nodiscard]] static constexpr CompressionLevel default_level() {
        return CompressionLevel(Kind::Default, 0);
    }
    [[nodiscard]] static constexpr CompressionLevel best() { return CompressionLevel(Kind::Best, 0); }
    [[nodiscard]] static constexpr CompressionLevel numeric(std::uint8_t n) {
        return CompressionLevel(Kind::Numeric, n);
    }

    [[nodiscard]] constexpr Kind kind() const { return kind_; }
    // The numeric level as given (meaningful only for Kind::Numeric).
    [[nodiscard]] constexpr std::uint8_t value() const { return value_; }
    // Deflate level for file entries: Fastest 1, Default 6, Best 9, numeric n capped at 9.
    [[nodiscard]] int deflate_level() const;

    friend constexpr bool operator==(const CompressionLevel&, const CompressionLevel&) = default;

  private:
    constexpr CompressionLevel(Kind kind, std::uint8_t value) : kind_(kind), value_(value) {}
    Kind kind_ = Kind::Default;
    std::uint8_t value_ = 0;
};

struct CompressionConfig {
    CompressionMethod method = CompressionMethod::zip;
    CompressionLevel level{};
    // When false, walked entries with a path component beginning with "." are left out.
    bool include_hidden = false;
    // Whether the folder walk descends into linked folders.
    bool follow_symlinks = false;
    // 0: no limit; a file larger than a non-zero limit fails the whole archive.
    std::uint64_t max_file_size = 0;

    // Reads the JSON form: an object (every key optional, unknown keys skipped)
    // or an array of up to five elements in field order. The error is the
    // reader's message, e.g. "data did not match any variant of untagged enum CompressionLevel".
    [[nodiscard]] static std::expected<CompressionConfig, std::string> from_json(const nlohmann::json& value);

    friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

}  // namespace kestrin::core
