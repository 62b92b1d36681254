#include <glib.h>

#include <algorithm>
#include <cctype>

#include "framework/framework.h"

namespace fw {
namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

void ascii_lower(std::string& s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::string owned(text);
  // GUri takes a C string: text with an embedded NUL is no URL.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  // SCHEME_NORMALIZE gives "/" for an omitted http path; it also fills in
  // the default port, which a standard URL leaves out, so that is undone.
  GUri* uri = g_uri_parse(owned.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE), nullptr);
  if (!uri) return std::nullopt;
  Url url;
  url.full = std::move(owned);
  url.scheme = g_uri_get_scheme(uri);
  ascii_lower(url.scheme);
  if (const char* host = g_uri_get_host(uri)) {
    url.host = host;
    ascii_lower(url.host);
    if (url.host.find(':') != std::string::npos) url.host = "[" + url.host + "]";
  }
  if (const char* path = g_uri_get_path(uri)) url.path = path;
  int port = g_uri_get_port(uri);
  if (port >= 0 && port != default_port(url.scheme)) url.port = port;
  g_uri_unref(uri);
  return url;
}

std::string Url::origin() const {
  if (host.empty()) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

}  // namespace fw
