// The media source of the page's web process for asset addresses (see
// asset_media_source.cpp).
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace arvelle {

// A page of this web process, through which the source asks the backend
// for files while it lives.
void asset_media_source_page(WebKitWebPage* page);

}  // namespace arvelle
