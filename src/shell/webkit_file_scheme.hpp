// The bytes of a file the page has opened to read whole (file_reads.hpp),
// served by the page's own scheme: GET arvelle://localhost/.read/<handle>
// with a Range header answers that part of the file, streamed from the open
// descriptor, so the bytes reach the page as bytes and the backend never
// holds more than a read's buffer of them. Only the application's own page
// gets them: the request must come from its web view, on the page's origin,
// and carry the launch's token.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace arvelle {

class FileReads;

inline constexpr std::string_view kFileReadPath = "/.read/";
inline constexpr const char* kTokenHeader = "X-Arvelle-Token";

struct FileScheme {
  std::shared_ptr<FileReads> reads;
  std::string token;
  WebKitWebView* view = nullptr;  // the page's view, once it exists
};

// Answers a request of the page scheme whose path begins with kFileReadPath.
void serve_file_read(WebKitURISchemeRequest* request, const FileScheme& scheme);

}  // namespace arvelle
