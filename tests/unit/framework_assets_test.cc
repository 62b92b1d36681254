/*
 * Checks that each asset is stored Brotli-compressed, found only under its exact key and handed
 * back decompressed, and that a content type is derived from the key. compress builds the
 * compressed blobs while the test runs, so the test needs no fixture files.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <random>

#include "framework/assets.h"

namespace {

std::vector<unsigned char> compress(const std::string& raw) {
  // The buffer is the encoder's worst case plus 64 bytes of slack; the encoder writes the real
  // length back into size, which then trims the buffer.
  size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 64;
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(Assets, ServesDecompressedBytesByExactKey) {
  std::string page = "<!doctype html><p>Gr\xc3\xbc\xc3\x9f" "e</p>";
  // Larger than one decoder output chunk and not compressible.
  std::string big(300 * 1024, '\0');
  std::mt19937 rng(7);
  // Seeded bytes are reproducible and hardly compress, so the compressed blob stays large and
  // needs more than one decoder output chunk.
  for (auto& ch : big) ch = char(rng());
  auto p = compress(page), b = compress(big), e = compress("");
  auto bad = p;
  // Flipping bits mid-stream is only expected to avoid giving back the page, because the decoder
  // may either fail or produce other bytes.
  bad[bad.size() / 2] ^= 0x55;
  auto cut = b;
  // A stream cut in half must give nullopt, never a partial body.
  cut.resize(cut.size() / 2);
  std::vector<fw::Asset> assets = {
      {"/index.html", p.data(), p.size()},         {"/console/vendor/xterm.js", b.data(), b.size()},
      {"/empty.txt", e.data(), e.size()},          {"/broken.html", bad.data(), bad.size()},
      {"/cut.js", cut.data(), cut.size()},
  };
  struct Case {
    const char* key;
    std::optional<std::string> body;
  };
  // Lookup is exact: a key missing its leading slash, in another case, with a trailing slash, or
  // "/" alone finds nothing.
  const Case cases[] = {
      {"/index.html", page},
      {"/console/vendor/xterm.js", big},
      {"/empty.txt", std::string()},
      {"index.html", std::nullopt},
      {"/INDEX.html", std::nullopt},
      {"/index.html/", std::nullopt},
      {"/", std::nullopt},
      {"/cut.js", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(fw::load_asset(assets, c.key), c.body);
  }
  auto broken = fw::load_asset(assets, "/broken.html");
  EXPECT_NE(broken, page);
}

// The extension is matched regardless of case (.SVG). A name with no extension, dots only in a
// folder name, or only a leading dot counts as text/plain, and an unknown extension is
// application/octet-stream.
TEST(Assets, ContentTypeFromTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},
      {"/console/console.js", "text/javascript"},
      {"/console/vendor/xterm.css", "text/css"},
      {"/kelvo-mark.png", "image/png"},
      {"/logo.SVG", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/console/vendor/XTERM-LICENSE", "text/plain"},
      {"/dir.with.dots/LICENSE", "text/plain"},
      {"/.hidden", "text/plain"},
      {"/archive.bin", "application/octet-stream"},
  };
  for (const auto& [key, type] : cases) EXPECT_EQ(fw::mime_type_for(key), type) << key;
  EXPECT_TRUE(fw::is_text_type("text/javascript"));
  EXPECT_TRUE(fw::is_text_type("application/json"));
  EXPECT_FALSE(fw::is_text_type("image/png"));
}

}  // namespace
