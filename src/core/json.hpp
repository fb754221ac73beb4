#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace arvelle {

// Incoming arguments: plain JSON. Results and files keep their declared key
// order, so they are built as ordered JSON.
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// How a value is named in a reader's complaint: "string \"x\"",
// "integer `5`", "map", ...
std::string describe_json(const Json& value);
// "invalid type: <value>, expected <expected>".
std::string invalid_type(const Json& value, std::string_view expected);

}  // namespace arvelle
