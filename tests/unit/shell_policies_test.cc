// Where each window may navigate, and which addresses go to the system's
// handler instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/shell/policies.h"

namespace orv {
namespace {

// This host is passed to the main window policy. Its subdomains count as the maker's, while a host
// that merely contains it or extends it does not.
constexpr const char* kMaker = "kelvo.example";

// Selects which of the three policy functions a case runs through.
enum class Window { Main, Console, NewWindow };

// allowed is the policy's answer. opened_externally requires exactly one open_external call
// carrying the parsed full address. restart requires exactly one restart call.
struct Case {
  Window window;
  const char* url;
  bool allowed;
  bool opened_externally;
  bool restart;
};

// The callbacks capture this, so the PolicyActions must not outlive its Recorder. A fresh Recorder
// per case keeps calls from one case out of the next.
class Recorder {
 public:
  PolicyActions actions() {
    PolicyActions a;
    a.open_external = [this](const std::string& u) { opened.push_back(u); };
    a.start_install_and_restart = [this] { ++restarts; };
    return a;
  }
  std::vector<std::string> opened;
  int restarts = 0;
};

// No row sets more than one of allowed, opened and restart. A row with all three false is blocked
// outright, as with file, ftp and javascript in the main window.
TEST(WindowPolicies, DecideEveryNavigation) {
  // Dot segments in the path are resolved before the restart check, so a/%2e%2e/ falls back to the
  // root. An escaped slash or underscore is not decoded, so those rows are ordinary maker pages.
  // The host ".kelvo.example" is allowed because it ends in "." followed by the maker's host,
  // while a trailing dot after the host does not match. The console window allows only app and
  // localhost pages and sends the maker's pages out, restart address included, without restarting.
  // A new window is never allowed.
  const Case cases[] = {
      // Restart address: https on the maker's host, exact path; query and port ignored.
      {Window::Main, "https://kelvo.example/__kelvo/update-restart", false, false, true},
      {Window::Main, "https://kelvo.example/__kelvo/update-restart?x=1#f", false, false, true},
      {Window::Main, "https://kelvo.example:8443/__kelvo/update-restart", false, false, true},
      // One more slash is another path: an ordinary page of the maker.
      {Window::Main, "https://kelvo.example/__kelvo/update-restart/", true, false, false},
      // Plain http to the maker is never allowed, restart path or not.
      {Window::Main, "http://kelvo.example/__kelvo/update-restart", false, true, false},
      {Window::Main, "http://kelvo.example/app", false, true, false},
      {Window::Main, "https://kelvo.example/app", true, false, false},
      {Window::Main, "https://a.kelvo.example/x", true, false, false},
      {Window::Main, "https://a.b.kelvo.example/x", true, false, false},
      {Window::Main, "https://notkelvo.example/", false, true, false},
      {Window::Main, "https://kelvo.example.evil.test/", false, true, false},
      {Window::Main, "https://kelvo.example.evil.test/__kelvo/update-restart", false, true, false},
      {Window::Main, "app://localhost/index.html", true, false, false},
      {Window::Main, "app://localhost/console/index.html", true, false, false},
      {Window::Main, "http://localhost/x", true, false, false},
      {Window::Main, "https://localhost:1234/x", true, false, false},
      {Window::Main, "about:blank", true, false, false},
      {Window::Main, "data:text/html,hi", true, false, false},
      {Window::Main, "blob:app://localhost/1234", true, false, false},
      {Window::Main, "mailto:ops@example.com", false, true, false},
      {Window::Main, "tel:+15550100", false, true, false},
      {Window::Main, "file:///etc/passwd", false, false, false},
      {Window::Main, "ftp://example.com/x", false, false, false},
      {Window::Main, "javascript:alert(1)", false, false, false},
      {Window::Main, "https://other.example/", false, true, false},

      // Each rule again with addresses as the engine hands them over: a
      // stray "%", escapes kept in the path, hosts in any letter case.
      {Window::Main, "https://kelvo.example/__kelvo/update-restart?x=100%", false, false, true},
      {Window::Main, "https://KELVO.Example/__kelvo/update-restart", false, false, true},
      {Window::Main, "https://kelvo.example/a/%2e%2e/__kelvo/update-restart", false, false, true},
      {Window::Main, "https://kelvo.example/%5F_kelvo/update-restart", true, false, false},
      {Window::Main, "https://kelvo.example/__kelvo%2Fupdate-restart", true, false, false},
      {Window::Main, "https://kelvo.example/__kelvo/update-restart%2F", true, false, false},
      {Window::Main, "http://kelvo.example/__kelvo/update-restart?x=100%", false, true, false},
      {Window::Main, "app://localhost/index.html?x=100%", true, false, false},
      {Window::Main, "about:blank#%zz", true, false, false},
      {Window::Main, "data:text/html,100%", true, false, false},
      {Window::Main, "http://LOCALHOST:8080/a?y=%zz", true, false, false},
      {Window::Main, "https://kelvo.example/page?x=100%", true, false, false},
      {Window::Main, "https://kelvo.example/100%/%zz", true, false, false},
      {Window::Main, "https://A.Kelvo.EXAMPLE/?y=%zz", true, false, false},
      {Window::Main, "https://other.example/?q=100%", false, true, false},
      {Window::Main, "mailto:ops@example.com?subject=100%", false, true, false},
      {Window::Main, "file:///tmp/100%", false, false, false},
      // A host of just "." and the maker's host ends with "." and that host.
      {Window::Main, "https://.kelvo.example/", true, false, false},
      {Window::Main, "https://xkelvo.example/", false, true, false},
      {Window::Main, "https://kelvo.example./", false, true, false},

      {Window::Console, "app://localhost/console/index.html", true, false, false},
      {Window::Console, "app://localhost/index.html", true, false, false},
      {Window::Console, "http://localhost/x", true, false, false},
      {Window::Console, "about:blank", false, false, false},
      {Window::Console, "data:text/html,hi", false, false, false},
      {Window::Console, "https://kelvo.example/app", false, true, false},
      {Window::Console, "https://kelvo.example/__kelvo/update-restart", false, true, false},
      {Window::Console, "mailto:ops@example.com", false, true, false},
      {Window::Console, "file:///tmp/x", false, false, false},
      {Window::Console, "app://localhost/console/index.html?x=100%", true, false, false},
      {Window::Console, "http://LocalHost:5000/?y=%zz", true, false, false},
      {Window::Console, "https://kelvo.example/?x=100%", false, true, false},
      {Window::Console, "about:blank#100%", false, false, false},

      {Window::NewWindow, "https://kelvo.example/app", false, true, false},
      {Window::NewWindow, "https://other.example/", false, true, false},
      {Window::NewWindow, "about:blank", false, false, false},
      {Window::NewWindow, "app://localhost/index.html", false, false, false},
      {Window::NewWindow, "https://other.example/?x=100%", false, true, false},
  };
  // Every address is parsed first and must parse. The policy sees only the parsed form, and the
  // externally opened text is compared with url->full.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = fw::Url::parse(c.url);
    ASSERT_TRUE(url.has_value());
    Recorder rec;
    bool allowed = false;
    switch (c.window) {
      case Window::Main: allowed = main_navigation_policy(*url, kMaker, rec.actions()); break;
      case Window::Console: allowed = console_navigation_policy(*url, rec.actions()); break;
      case Window::NewWindow:
        // Only the Allow response counts as allowed. The default WindowFeatures leave the decision
        // to the address alone.
        allowed = new_window_policy(*url, fw::WindowFeatures{}, rec.actions()) == fw::NewWindowResponse::Allow;
        break;
    }
    EXPECT_EQ(allowed, c.allowed);
    // A restart must fire once on restart rows and never on any other row.
    EXPECT_EQ(rec.restarts, c.restart ? 1 : 0);
    if (c.opened_externally) {
      ASSERT_EQ(rec.opened.size(), 1u);
      EXPECT_EQ(rec.opened[0], url->full);
    } else {
      EXPECT_TRUE(rec.opened.empty());
    }
  }
}

// Schemes match only as whole words: http, https, mailto and tel go out, while "httpx" does not
// match even though it starts with http.
TEST(WindowPolicies, ExternalSchemesAreExactWords) {
  const std::pair<const char*, bool> cases[] = {
      {"tel:1", true},         {"http://x/", true},  {"https://x/", true}, {"mailto:a@b", true},
      {"HTTPS://x/", true},  // the parser lower-cases the scheme
      {"httpx://x/", false},   {"ftp://x/", false},  {"file:///x", false}, {"about:blank", false},
      {"app://localhost/", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto url = fw::Url::parse(text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(is_external_url(*url), expected);
  }
}

}  // namespace
}  // namespace orv
