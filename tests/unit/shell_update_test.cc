/*
 * Checks how an update notice is put together. notice_version filters a version string down to
 * ASCII letters, digits, dash and dot. update_notice_script places that version and a restart
 * address into a script. The tests fix the exact fragments the script must contain, so any change
 * to its wording means updating these strings.
 */
#include <gtest/gtest.h>

#include "src/shell/update.h"

namespace orv {
namespace {

// Other bytes are dropped rather than replaced. "0.5.0-rc.1+build.7" loses its plus sign. Each
// byte of a multi-byte UTF-8 letter is dropped, leaving "1.0.0-t".
TEST(UpdateNotice, VersionKeepsOnlyLettersDigitsDashAndDot) {
  struct Case {
    const char* version;
    const char* shown;
  } cases[] = {
      {"0.5.0", "0.5.0"},
      {"0.5.0-rc.1+build.7", "0.5.0-rc.1build.7"},
      {"1.0.0/evil path", "1.0.0evilpath"},
      {"1.0.0\"');alert(1)//<b>", "1.0.0alert1b"},
      {"1.0.0-\xc3\xa9t\xc3\xa9", "1.0.0-t"},  // letters outside A-Z and a-z
      {"+/ \\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(notice_version(c.version), c.shown) << c.version;
}

TEST(UpdateNotice, ScriptCarriesTheVersionOnlyInItsThreeStrings) {
  auto script = update_notice_script("0.5.0", "https://m.example/__kelvo/update-restart");
  EXPECT_NE(script.find("getItem(\"kelvo-update-later\") === \"0.5.0\""), std::string::npos);
  EXPECT_NE(script.find("\"Update ready (v0.5.0). Restart to finish.\""), std::string::npos);
  EXPECT_NE(script.find("setItem(\"kelvo-update-later\", \"0.5.0\")"), std::string::npos);
  EXPECT_NE(script.find("window.location.href = \"https://m.example/__kelvo/update-restart\""), std::string::npos);
  std::size_t n = 0;
  // The search restarts one byte past each hit, so overlapping hits are also counted. A total of
  // three means the version appears only in the stored-choice check, the message and the
  // stored-choice write.
  for (auto at = script.find("0.5.0"); at != std::string::npos; at = script.find("0.5.0", at + 1)) ++n;
  EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace orv
