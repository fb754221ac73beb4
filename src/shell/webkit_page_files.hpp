// The window's hand-over of an opened file to the page's web process, in
// one message that carries the descriptor (page_reader_protocol.hpp).
#pragma once

#include <chrono>
#include <filesystem>

#include "core/platform.hpp"
#include "shell/page_files.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace arvelle {

// The folder of the page's reader in the application's resource folder;
// fails, saying where it looked, when the reader is not there.
Result<std::filesystem::path> page_reader_folder(const PathResolver& paths);

class WebkitPageFiles final : public PageFiles {
 public:
  // `view` lives as long as the process, as `shell` does.
  WebkitPageFiles(Shell& shell, WebKitWebView* view) : shell_(shell), view_(view) {}

  Result<std::string> hand_over(Fd file, uint64_t size) override;

  // How long the page's process may take to say that it holds a file.
  static constexpr std::chrono::seconds kTakeAtMost{30};

 private:
  Shell& shell_;
  WebKitWebView* view_;
};

}  // namespace arvelle
