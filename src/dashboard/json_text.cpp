/*
 * Writes JSON compactly for both the plain and the insertion-ordered JSON types, replacing invalid
 * UTF-8 rather than throwing.
 */
#include "dashboard/json_text.hpp"

#include <nlohmann/json.hpp>

namespace kestrin::dashboard {

std::string dump_compact(const nlohmann::json& value) {
    // An indent of -1 gives one line with no added spaces.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace kestrin::dashboard
