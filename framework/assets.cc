/*
 * Serves the embedded assets of the local origin. load_asset finds an asset by exact key and
 * brotli-decompresses it in 64 KiB chunks. mime_type_for picks a content type from the key's last
 * extension, and is_text_type says which of those types are text.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace fw {

// The search is linear and by exact key, so with duplicate keys the first one in the vector wins.
std::optional<std::string> load_asset(const std::vector<Asset>& assets, std::string_view key) {
  auto it = std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.key == key; });
  if (it == assets.end()) return std::nullopt;
  // The decoded size is not stored, so stream into a growing buffer.
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = it->data;
  size_t avail_in = it->size;
  BrotliDecoderResult r;
  do {
    uint8_t buf[64 * 1024];
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // A stream that decodes completely but leaves bytes unread after its end is refused as well.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string_view mime_type_for(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  // Only the part after the last '/' is looked at. "/LICENSE" and "/.hidden" (dot at index 0)
  // become plain text, and "/js/App.JS" lowercases to "js" and gives text/javascript.
  if (dot == std::string_view::npos || dot == 0) return "text/plain";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},         {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},          {"json", "application/json"},
      {"png", "image/png"},         {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"webp", "image/webp"},       {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"txt", "text/plain"},        {"map", "application/json"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  // Any extension not in the table, such as "bin", is served as raw bytes.
  return "application/octet-stream";
}

bool is_text_type(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

}  // namespace fw
