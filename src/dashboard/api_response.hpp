#pragma once
// The dashboard's answer envelope {"success": ..., "error": ..., "data": ...}, read as a generic
// JSON value.
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "dashboard/transport.hpp"

namespace kestrin::dashboard {

inline constexpr std::string_view kUnknownError = "Unknown error";

class ApiResponse {
  public:
    explicit ApiResponse(nlohmann::json value);
    ApiResponse(ApiResponse&&) noexcept;
    ApiResponse& operator=(ApiResponse&&) noexcept;
    ~ApiResponse();

    // Parses a 2xx answer's body: "Failed to parse response: {}" when the body could not be
    // read or is not JSON.
    [[nodiscard]] static std::expected<ApiResponse, std::string> from_response(const HttpResponse& response);

    // Only the JSON value true counts as success.
    [[nodiscard]] bool success() const;
    // `error` when it is a string, else "Unknown error".
    [[nodiscard]] std::string error() const;
    // A member of `data` by dotted path ("agent.id"); null when any step is missing or not an
    // object.
    [[nodiscard]] const nlohmann::json& data(std::string_view path) const;
    [[nodiscard]] const nlohmann::json& value() const { return *value_; }

  private:
    // Held by pointer so that this header needs only the JSON library's forward declarations.
    std::unique_ptr<nlohmann::json> value_;
};

}  // namespace kestrin::dashboard
