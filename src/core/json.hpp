#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Writes `value` to `out` as compact JSON, byte for byte as
// value.dump(-1, ' ', false, replace) gives it (invalid UTF-8 replaced), piece
// by piece as it is serialised: however large the value, no copy of it is
// built as text. Long text goes out in long runs; a streamed answer
// (streamed_json) is written as its writer makes it. Gives the count of
// bytes written.
std::size_t write_json(std::FILE* out, const OJson& value);

// Where the first byte at or after `from` lies that JSON text writes as an
// escape ('"', '\\' and bytes below 0x20); s.size() when there is none.
std::size_t next_json_escape(std::string_view s, std::size_t from);
// The escape the JSON writer writes for such a byte: the short form where
// there is one, else "\u00xx"; kept in `buffer`.
std::string_view json_escape(unsigned char byte, char (&buffer)[6]);

// Hands `put` the pieces of `s` as a JSON string, quotes included, as the
// JSON writer writes it without ensure_ascii: escapes where needed,
// everything else (UTF-8 included) as it is, in long runs.
template <typename Put>
void put_json_string(std::string_view s, Put&& put) {
  put(std::string_view("\""));
  for (std::size_t from = 0;;) {
    const std::size_t at = next_json_escape(s, from);
    if (at != from) put(s.substr(from, at - from));
    if (at == s.size()) break;
    char buffer[6];
    put(json_escape(static_cast<unsigned char>(s[at]), buffer));
    from = at + 1;
  }
  put(std::string_view("\""));
}

// An answer whose JSON text a command has already written, standing in its
// place in a result: write_json puts the text out as it is, and
// prewritten_text() gives it. For large records, where a tree of values would
// cost more than the text itself. The text must be compact JSON, as
// write_json would have written the record. (Carried as binary bytes of a
// subtype of our own; no value built from outside has binary content.)
OJson prewritten_json(std::vector<std::uint8_t> text);
// The text of a prewritten answer; nothing for any other value.
const std::vector<std::uint8_t>* prewritten_text(const OJson& value);

// An answer whose text is made as it is written, in pieces: for records
// far larger than any buffer that is worth holding, whose text is made
// again from where the command left it (a file on disk) instead of being
// kept. Written once.
class AnswerWriter {
 public:
  virtual ~AnswerWriter() = default;
  // Hands the whole compact JSON text of the answer to `put`, piece by
  // piece. A failure on the way still ends the text as valid JSON.
  virtual void write(const std::function<void(std::string_view)>& put) = 0;
};

// The answer that `writer` writes, standing in a result as a marker that
// the shell's writer recognises. The writer is kept aside until a shell
// takes it (take_answer_writer): a streamed answer must reach a shell,
// which writes it exactly once.
OJson streamed_json(std::unique_ptr<AnswerWriter> writer);
// Takes the writer of a streamed answer out of its keeping; null for any
// other value, and for one already taken.
std::unique_ptr<AnswerWriter> take_answer_writer(const OJson& value);

// How deep a JSON document read from outside may nest. Far beyond any real
// settings file, argument or reply, and shallow enough that every recursive
// walk over a value (copy, dump, comparison) stays well inside a thread's
// stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// True when `text` opens more than `max_depth` arrays or objects inside one
// another. Only brackets outside strings count; the text need not be valid
// JSON (the parser judges that afterwards). One pass, no allocation.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// "the document nests deeper than 512 levels": a reader's complaint about
// such a document.
std::string nesting_too_deep_message();

}  // namespace arvelle
