/*
 * Wraps a dashboard answer body, parsed as JSON, and reads its envelope without throwing.
 * from_response refuses a body the transport could not read, or one json_depth_error flags, before
 * parsing. A parser exception becomes the same prefixed message. The accessors all go through
 * member, which yields one shared null for a non-object or a missing key, so odd shapes read as
 * absent.
 */
#include "dashboard/api_response.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/json_depth.hpp"

namespace kestrin::dashboard {
namespace {

// A function-local static, so member can hand back a reference that stays valid after the call.
const nlohmann::json& null_value() {
    static const nlohmann::json null;
    return null;
}

const nlohmann::json& member(const nlohmann::json& v, std::string_view key) {
    if (!v.is_object()) return null_value();
    const auto it = v.find(key);
    return it == v.end() ? null_value() : *it;
}

}  // namespace

ApiResponse::ApiResponse(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
ApiResponse::ApiResponse(ApiResponse&&) noexcept = default;
ApiResponse& ApiResponse::operator=(ApiResponse&&) noexcept = default;
ApiResponse::~ApiResponse() = default;

std::expected<ApiResponse, std::string> ApiResponse::from_response(const HttpResponse& response) {
    if (response.body_error)
        return std::unexpected(fmt::format("Failed to parse response: {}", *response.body_error));
    // Checked before parsing, so an over-deep body never reaches the JSON parser.
    if (auto too_deep = platform::json_depth_error(response.body))
        return std::unexpected(fmt::format("Failed to parse response: {}", *too_deep));
    try {
        return ApiResponse(nlohmann::json::parse(response.body));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(fmt::format("Failed to parse response: {}", e.what()));
    }
}

bool ApiResponse::success() const {
    const auto& s = member(*value_, "success");
    // A string "true" or the number 1 still counts as failure.
    return s.is_boolean() && s.get<bool>();
}

std::string ApiResponse::error() const {
    const auto& e = member(*value_, "error");
    return e.is_string() ? e.get<std::string>() : std::string(kUnknownError);
}

const nlohmann::json& ApiResponse::data(std::string_view path) const {
    const nlohmann::json* v = &member(*value_, "data");
    // Example: for "agent.id", the first pass steps into "agent" and leaves "id", and the second
    // finds no dot and empties the path. An empty path returns `data` itself.
    while (!path.empty()) {
        const auto dot = path.find('.');
        v = &member(*v, path.substr(0, dot));
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    }
    return *v;
}

}  // namespace kestrin::dashboard
