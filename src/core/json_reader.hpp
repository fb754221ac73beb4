// A reader for JSON text from outside the process (bridge lines, page
// messages). It accepts exactly what nlohmann's parser accepts and builds the
// same values, but reads with RapidJSON's SAX reader (long strings scanned 16
// bytes at a time: several times faster on a large argument), never
// recurses, bounds the depth, and tells where each member of a top-level
// object stands in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace arvelle {

struct JsonDocument {
  enum class Status {
    Ok,
    Invalid,  // not JSON; `error` says what and where
    TooDeep,  // JSON, but arrays or objects nest deeper than the bound
  };
  Status status = Status::Invalid;
  // Ok: the document. TooDeep: the document without its top-level members
  // (or elements) that have anything nested too deep inside, which are left
  // out whole. Invalid: null.
  Json value;
  std::string error;

  // Where the value of a top-level object member stands in the text, as
  // offsets (not views, which could outlive the text).
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // The value's span of the member `key`, as the value holds it (the last
  // of duplicate keys); nothing for a missing or left-out member.
  std::optional<Span> member_span(std::string_view key) const;

  // Every member of a top-level object in text order; no span for one
  // whose value was left out.
  std::vector<std::pair<std::string, std::optional<Span>>> members;
};

JsonDocument read_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace arvelle
