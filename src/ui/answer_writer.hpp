#pragma once
// The compact JSON text of a command's answer, written in one pass into one growing buffer.
// The text is byte for byte what nlohmann's compact dump with replacement characters writes;
// only faster for the large lists (a thousand jobs is over half a megabyte of text).
#include <nlohmann/json.hpp>
#include <string>

namespace kestrin::ui {

void write_answer(std::string& out, const nlohmann::ordered_json& value);

}  // namespace kestrin::ui
