#include <gtest/gtest.h>

#include "framework/framework.h"

namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  const char* path;
  std::optional<int> port;
  const char* origin;
};

TEST(Url, ParsesThePartsThePoliciesUse) {
  const UrlCase cases[] = {
      {"https://APP.Kelvo.Example/a/b?q=1#frag", "https", "app.kelvo.example", "/a/b", std::nullopt,
       "https://app.kelvo.example"},
      {"HTTPS://h.example/x", "https", "h.example", "/x", std::nullopt, "https://h.example"},
      {"https://h.example:443/x", "https", "h.example", "/x", std::nullopt, "https://h.example"},
      {"https://h.example:8443/x", "https", "h.example", "/x", 8443, "https://h.example:8443"},
      {"http://h.example:80", "http", "h.example", "/", std::nullopt, "http://h.example"},
      {"http://h.example:443/", "http", "h.example", "/", 443, "http://h.example:443"},
      {"http://127.0.0.1:8000/page.html", "http", "127.0.0.1", "/page.html", 8000, "http://127.0.0.1:8000"},
      {"http://[::1]:8080/x", "http", "[::1]", "/x", 8080, "http://[::1]:8080"},
      {"https://m.example/a/../__kelvo/update-restart?x#y", "https", "m.example", "/__kelvo/update-restart",
       std::nullopt, "https://m.example"},
      {"https://m.example/__kelvo/update-restart/", "https", "m.example", "/__kelvo/update-restart/", std::nullopt,
       "https://m.example"},
      {"https://b\xc3\xbc" "cher.example/", "https", "xn--bcher-kva.example", "/", std::nullopt,
       "https://xn--bcher-kva.example"},
      {"https://user:pw@h.example/", "https", "h.example", "/", std::nullopt, "https://h.example"},
      {"app://localhost/index.html", "app", "localhost", "/index.html", std::nullopt, "app://localhost"},
      {"app://localhost/console/index.html", "app", "localhost", "/console/index.html", std::nullopt,
       "app://localhost"},
      // Schemes without a host.
      {"about:blank", "about", "", "blank", std::nullopt, "null"},
      {"data:text/html,<p>hi</p>", "data", "", "text/html,<p>hi</p>", std::nullopt, "null"},
      {"blob:https://h.example/1234-5678", "blob", "", "https://h.example/1234-5678", std::nullopt, "null"},
      {"mailto:someone@h.example", "mailto", "", "someone@h.example", std::nullopt, "null"},
      {"tel:+4930123", "tel", "", "+4930123", std::nullopt, "null"},
      {"javascript:alert(1)", "javascript", "", "alert(1)", std::nullopt, "null"},
      {"file:///etc/hostname", "file", "", "/etc/hostname", std::nullopt, "null"},
      {"ftp://h.example:21/f", "ftp", "h.example", "/f", std::nullopt, "ftp://h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = fw::Url::parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->full, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->origin(), c.origin);
  }
}

TEST(Url, RefusesTextThatIsNoAbsoluteUrl) {
  const std::string cases[] = {
      "", "index.html", "/index.html", "console/index.html", " https://h.example/", "http://h.example:99999/",
      std::string("https://h.example/\0x", 20),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(fw::Url::parse(c).has_value());
  }
}

}  // namespace
