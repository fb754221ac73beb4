// Small text helpers shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace arvelle {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Bytes to text for the page: invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the text holds a control character of ASCII (U+0000 to U+001F,
// or DEL), NUL among them. A URL never holds one; a program that is handed
// one may cut the text there or read it as two.
bool has_control_character(std::string_view text);

// "{}" placeholders filled in order, as the message texts are written.
std::string format_message(std::string_view pattern, std::string_view a);
std::string format_message(std::string_view pattern, std::string_view a, std::string_view b);

// The text as a message names it: whole when it has at most `max_bytes`
// bytes, else its beginning (cut before a UTF-8 sequence), "…" and its
// length ("/home/ann/a/a/… (200012 bytes)"), so that a message stays short
// whatever it was asked.
std::string shortened(std::string_view text, std::size_t max_bytes);

}  // namespace arvelle

namespace arvelle {

// The system's text for an errno value, as the messages carry it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace arvelle
