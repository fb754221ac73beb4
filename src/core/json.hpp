#pragma once

#include <nlohmann/json.hpp>

namespace arvelle {

// Incoming arguments: plain JSON. Results and files keep their declared key
// order, so they are built as ordered JSON.
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

}  // namespace arvelle
