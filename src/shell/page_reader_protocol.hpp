// What the backend and the page's reader in the web process
// (web_process/page_reader.cpp) say to each other. A file the page reads
// whole is opened and judged by the backend, which hands the open
// descriptor to the page's web process in one message; the page's bridge
// then has it read there straight into the page's array. The web process
// never opens a path.
#pragma once

namespace arvelle {

// The message that carries one open file: parameters (handle, size) as
// "(st)", the descriptor as the one entry of its descriptor list. The
// reply's parameter is a string: empty once the file is held under its
// handle, else why it was not taken.
inline constexpr const char* kReadHandOverMessage = "arvelle.read-hand-over";
inline constexpr const char* kReadHandOverFormat = "(st)";

// The function the reader gives the top frame of the application's page,
// under this name of its window, before any script of the page runs; the
// bridge's page script (ui/bridge.js) takes it and removes the name.
// reader(handle, bytes, settle): reads the file handed over under `handle`
// into `bytes` (a Uint8Array of the file's size), then calls settle(), or
// settle(message) when it could not; without an array and a settle
// function the file is let go unread.
inline constexpr const char* kReaderName = "__arvelleReadFile";

// Where the reader lives: this folder of the application's resource
// folder, which WebKit loads into each web process of the page.
inline constexpr const char* kWebExtensionFolder = "web-extensions";
inline constexpr const char* kWebExtensionFile = "libarvelle-page-reader.so";

// asset://localhost/<percent-encoded absolute path>: a file below the
// user's home folder, for the page to show.
inline constexpr const char* kAssetScheme = "asset";

// The page's media source for asset addresses asks the backend for files
// over a socket of its own (a sequenced-packet one), which the backend
// hands over in the reply to this message, sent by each page of the web
// process as it begins: the reply's descriptor list holds the socket.
// A question is one packet, an address's path still percent-encoded, of
// at most kMostAssetQuestion bytes. Its answer is one packet: the file's
// size (8 bytes, the machine's order), then the refusal's text, empty
// when the file may be shown, in which case the open file comes with it.
// Refusals of an asset address, the same for the scheme and the media
// source.
inline constexpr const char* kAssetPathTooLong = "The path is longer than the system takes";
inline constexpr const char* kAssetPathMalformed = "Malformed path";
inline constexpr const char* kAssetChannelMessage = "arvelle.asset-channel";
inline constexpr unsigned long kMostAssetQuestion = 3 * 4096 + 64;
// The media player plays only the protocols that the web process finds
// named in this variable besides its own; the backend sets it before the
// web process starts.
inline constexpr const char* kMediaProtocolsVariable = "WEBKIT_GST_ALLOWED_URI_PROTOCOLS";

inline constexpr const char* kFileGotShorter = "the file got shorter while it was read";
inline constexpr const char* kNotHandedOver = "This file is not open for reading";
inline constexpr const char* kTooManyReads = "too many files are open for reading at once";
inline constexpr const char* kNotThePage = "The file reader is not available to this page";

}  // namespace arvelle
