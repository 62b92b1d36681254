// The embedded assets of the local origin: lookup by key, brotli
// decompression and the content type a key is served with. No GTK in here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/framework.h"

namespace fw {

// The decompressed bytes of the asset `key` ("/index.html"), or nothing
// when no asset has that key or its bytes do not decompress.
std::optional<std::string> load_asset(const std::vector<Asset>& assets, std::string_view key);

// The MIME type for a key, from its extension; a file name without one
// (a licence text) is plain text.
std::string_view mime_type_for(std::string_view key);

// Whether pages of this type are text to be read as UTF-8.
bool is_text_type(std::string_view mime);

}  // namespace fw
