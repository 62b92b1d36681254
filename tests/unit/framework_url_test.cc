/*
 * Checks fw::Url::parse against a table of accepted inputs and then against text it must refuse.
 * Each accepted row must keep the input verbatim in `full` while scheme, host, path, port and
 * origin come out normalised. The path loses query and fragment, a port equal to the scheme's
 * default reads as no port, and schemes without a host give the origin "null". A separate test
 * shows that outer blanks are trimmed from `full`, while line breaks inside it are dropped only
 * from the parsed parts.
 */
#include <gtest/gtest.h>


#include "framework/framework.h"

namespace {

// One row of expectations: `port` is nullopt both when no port is written and when the written one
// equals the scheme default, and `origin` is the exact text origin() must return.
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
      // A stray "%" is an ordinary character, in the query as in the path.
      {"https://m.example/page?x=100%", "https", "m.example", "/page", std::nullopt, "https://m.example"},
      {"https://m.example/page?y=%zz#%", "https", "m.example", "/page", std::nullopt, "https://m.example"},
      {"https://m.example/100%/%zz", "https", "m.example", "/100%/%zz", std::nullopt, "https://m.example"},
      {"app://localhost/index.html?x=100%", "app", "localhost", "/index.html", std::nullopt, "app://localhost"},
      {"data:text/plain,100%", "data", "", "text/plain,100%", std::nullopt, "null"},
      // Escapes in the path stay as written, whatever they stand for.
      {"https://m.example/%5F_kelvo/update-restart", "https", "m.example", "/%5F_kelvo/update-restart",
       std::nullopt, "https://m.example"},
      {"https://m.example/__kelvo%2Fupdate-restart", "https", "m.example", "/__kelvo%2Fupdate-restart",
       std::nullopt, "https://m.example"},
      {"https://m.example/%5f", "https", "m.example", "/%5f", std::nullopt, "https://m.example"},
      // What the engine would request instead: dot segments (also escaped)
      // resolved, backslashes as slashes, blanks and controls escaped.
      {"https://m.example/x/%2e%2E/__kelvo/update-restart", "https", "m.example", "/__kelvo/update-restart",
       std::nullopt, "https://m.example"},
      {"https://m.example/./a/.%2e/b/.", "https", "m.example", "/b/", std::nullopt, "https://m.example"},
      {"https://m.example/../..", "https", "m.example", "/", std::nullopt, "https://m.example"},
      {"https://m.example\\__kelvo\\update-restart", "https", "m.example", "/__kelvo/update-restart",
       std::nullopt, "https://m.example"},
      {"https:\\\\m.example/a b\"<>`{}\x01z", "https", "m.example", "/a%20b%22%3C%3E%60%7B%7D%01z", std::nullopt,
       "https://m.example"},
      {"https://m.example/caf\xc3\xa9", "https", "m.example", "/caf%C3%A9", std::nullopt, "https://m.example"},
      {"https:m.example", "https", "m.example", "/", std::nullopt, "https://m.example"},
      {"https://m.exa\tmple/a\nb", "https", "m.example", "/ab", std::nullopt, "https://m.example"},
      {"app://localhost/a\\b", "app", "localhost", "/a\\b", std::nullopt, "app://localhost"},
      {"app://localhost/a/../console/index.html", "app", "localhost", "/console/index.html", std::nullopt,
       "app://localhost"},
      // Hosts of the special schemes: lower case, escapes decoded, numbers
      // read as IPv4, IPv6 compressed; other schemes keep theirs as written.
      {"https://M.EXAMPLE/", "https", "m.example", "/", std::nullopt, "https://m.example"},
      {"https://m%2Eexample/", "https", "m.example", "/", std::nullopt, "https://m.example"},
      {"https://.m.example/", "https", ".m.example", "/", std::nullopt, "https://.m.example"},
      {"https://m.example./", "https", "m.example.", "/", std::nullopt, "https://m.example."},
      {"https://B\xc3\xbc" "cher..example./", "https", "xn--bcher-kva..example.", "/", std::nullopt,
       "https://xn--bcher-kva..example."},
      {"http://LocalHost:8000/", "http", "localhost", "/", 8000, "http://localhost:8000"},
      {"http://0x7f.1:8000/", "http", "127.0.0.1", "/", 8000, "http://127.0.0.1:8000"},
      {"http://2130706433/", "http", "127.0.0.1", "/", std::nullopt, "http://127.0.0.1"},
      {"http://0177.0.0.1./", "http", "127.0.0.1", "/", std::nullopt, "http://127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", "/", std::nullopt, "http://[::1]"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", "/", std::nullopt,
       "http://[2001:db8::1:0:0:1]"},
      {"http://[::ffff:127.0.0.1]/", "http", "[::ffff:7f00:1]", "/", std::nullopt, "http://[::ffff:7f00:1]"},
      {"app://LOCALHOST/index.html", "app", "LOCALHOST", "/index.html", std::nullopt, "app://LOCALHOST"},
      {"https://m.example:0443/", "https", "m.example", "/", std::nullopt, "https://m.example"},
      {"https://m.example:/", "https", "m.example", "/", std::nullopt, "https://m.example"},
  };
  for (const auto& c : cases) {
    // One loop covers every row, so the trace labels any failure below with the input that caused
    // it.
    SCOPED_TRACE(c.text);
    auto url = fw::Url::parse(c.text);
    // A failed ASSERT returns from the whole test body, so the rows after a refused input go
    // unchecked until it parses.
    ASSERT_TRUE(url.has_value());
    // `full` must equal the input unchanged even where the parts differ, as with the mixed-case
    // host and the fragment in the first row.
    EXPECT_EQ(url->full, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
    // Optionals compare equal only when both are empty or hold the same number, so reporting an
    // elided default port as a value fails here.
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->origin(), c.origin);
  }
}

// Outer blanks come off `full` too, but the newline inside stays in `full` while the host drops
// it, and the NUL inside the path is written as %00.
TEST(Url, BlanksAroundAndLineBreaksInsideAreDropped) {
  using namespace std::literals;
  // The sv literal keeps the embedded NUL; a plain char pointer would end the text there.
  auto url = fw::Url::parse("  \thttps://m.exa\nmple/a\0b?x \r\n"sv);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->full, "https://m.exa\nmple/a\0b?x"sv);
  EXPECT_EQ(url->host, "m.example");
  EXPECT_EQ(url->path, "/a%00b");
}

// Every input must give no value: relative references, schemes that start with a digit or hold a
// blank, empty or malformed hosts, IPv4 numbers out of range, and ports above 65535 or not all
// digits.
TEST(Url, RefusesTextThatIsNoAbsoluteUrl) {
  const char* cases[] = {
      "", "index.html", "/index.html", "console/index.html", "1https://h.example/", "ht tp://h.example/",
      // No host, or one no standard parser takes.
      "https://", "https:///", "https://user@/x", "app://user@/x", "https://u:p@:443/", "https://?x", "https://a b/", "https://%zz/", "https://exa%00mple/",
      "https://a<b/", "https://a^b/", "http://[::1/", "http://[zz::1]/", "http://1.2.3.256/", "http://0x100000000/",
      "http://999999999999/", "http://08/", "http://1.2.3.4.5/", "app://a b/", "app://:80/", "app://a]/",
      // Ports out of range or not a number.
      "http://h.example:99999/", "http://h.example:8o/", "http://h.example:-1/", "app://localhost:65536/",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // Only the absence of a value is checked; no error text is compared.
    EXPECT_FALSE(fw::Url::parse(c).has_value());
  }
}

}  // namespace
