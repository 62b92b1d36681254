// console_ports on fixture sysfs trees, one tree per row: the exact reply
// for each kind of port and adapter, damaged trees, and the window check
// that runs before anything is enumerated.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/device_fixtures.h"
#include "tests/support/recording_host.h"

namespace orv {
namespace {

using test::SysfsTree;

// Builds the text of a reply's "chip" object with its keys in the reply's order, so a row can be
// compared to the whole reply string byte for byte; windows_update becomes a bare true or false,
// not a quoted string.
std::string chip(std::string_view vendor, std::string_view family, std::string_view url, bool windows_update) {
  return std::string(R"j({"vendor":")j") + std::string(vendor) + R"j(","family":")j" + std::string(family) +
         R"j(","driver_url":")j" + std::string(url) + R"j(","windows_update":)j" + (windows_update ? "true" : "false") +
         "}";
}
// Driver pages shared by the rows' chip objects; each must match the reply character for
// character, since replies are compared as raw text.
const std::string kFtdiUrl = "https://ftdichip.com/drivers/vcp-drivers/";
const std::string kProlificUrl = "https://www.prolific.com.tw/US/ShowProduct.aspx?p_id=225&pcid=41";
const std::string kWchUrl = "https://www.wch-ic.com/downloads/CH341SER_EXE.html";

// Each test gets its own store folder and a recording host over a console built on it; store is
// declared before host, so it already exists when host is initialised.
class ConsolePorts : public ::testing::Test {
 protected:
  test::StoreDir store;
  std::shared_ptr<test::RecordingHost> host =
      std::make_shared<test::RecordingHost>(test::make_test_console(store.path()));

  // GTEST_SKIP here stops every test in the fixture before its body unless the build defines
  // ORV_TEST_DEVICE_ROOTS.
  void SetUp() override {
#ifndef ORV_TEST_DEVICE_ROOTS
    GTEST_SKIP() << "needs a build with ORV_TEST_DEVICE_ROOTS=ON (scripts/test)";
#endif
  }
  // Points ORV_TEST_SYSFS_ROOT at root only for this call, since ScopedEnv restores it afterwards,
  // and calls from the "console" window by default; a refused call must still be handled and
  // replied to.
  test::CallOutcome ports(const std::filesystem::path& root, std::string window = "console") {
    test::ScopedEnv env("ORV_TEST_SYSFS_ROOT", root.string());
    auto out = test::invoke(host, "console_ports", nlohmann::json::object(), window);
    EXPECT_TRUE(out.handled && out.replied);
    return out;
  }
};

// Raw replies are compared, so key order, upper-case hex in vid_pid (0x1A86 gives "1A86") and null
// against absent fields all count.
TEST_F(ConsolePorts, OneTreePerRowGivesItsExactReply) {
  struct Row {
    std::string name;
    std::function<void(SysfsTree&)> build;
    std::string reply;
  };
  const Row rows[] = {
      {"empty tree", [](SysfsTree&) {}, R"j({"ports":[],"hints":[]})j"},
      {"FT232R with a product text",
       [](SysfsTree& t) { t.add_usb({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART"}); },
       R"j({"ports":[{"name":"ttyUSB0","friendly":"FT232R USB UART (ttyUSB0)","vid_pid":"0403:6001","chip":{"vendor":"FTDI","family":"FT232R","driver_url":"https://ftdichip.com/drivers/vcp-drivers/","windows_update":true}}],"hints":[]})j"},
      {"CH340 without a product text", [](SysfsTree& t) { t.add_usb({"ttyUSB0", 0x1A86, 0x7523, std::nullopt}); },
       R"j({"ports":[{"name":"ttyUSB0","friendly":"WCH CH340 (ttyUSB0)","vid_pid":"1A86:7523","chip":)j" +
           chip("WCH", "CH340", kWchUrl, true) + "}],\"hints\":[]}"},
      {"a vendor outside the table", [](SysfsTree& t) { t.add_usb({"ttyACM0", 0x2341, 0x0043, std::nullopt}); },
       R"j({"ports":[{"name":"ttyACM0","friendly":"USB serial (ttyACM0)","vid_pid":"2341:0043","chip":null}],"hints":[]})j"},
      // The listing tells only USB ports apart: a Bluetooth port is listed
      // like any other, whether its link is down or up over a USB adapter.
      {"a Bluetooth port", [](SysfsTree& t) { t.add_rfcomm("rfcomm0"); },
       R"j({"ports":[{"name":"rfcomm0","friendly":"Serial port (rfcomm0)","vid_pid":null,"chip":null}],"hints":[]})j"},
      {"a Bluetooth port with its link up over a USB adapter", [](SysfsTree& t) { t.add_rfcomm_linked("rfcomm1"); },
       R"j({"ports":[{"name":"rfcomm1","friendly":"Serial port (rfcomm1)","vid_pid":null,"chip":null}],"hints":[]})j"},
      {"a PCI port beside consoles and an empty UART slot",
       [](SysfsTree& t) {
         // Only ttyAMA0 and ttyS4 reach the reply: ttyS0, built with "0", and the virtual entries
         // are left out, and ttyAMA0 comes before ttyS4 although ttyS4 was added first.
         t.add_pci("ttyS4");
         t.add_platform("ttyS0", "0");
         t.add_platform("ttyAMA0");
         for (const char* v : {"tty0", "tty1", "console", "ptmx", "ttyprintk"}) t.add_virtual(v);
       },
       R"j({"ports":[{"name":"ttyAMA0","friendly":"Serial port (ttyAMA0)","vid_pid":null,"chip":null},{"name":"ttyS4","friendly":"Serial port (ttyS4)","vid_pid":null,"chip":null}],"hints":[]})j"},
      {"a Prolific PL2303 without a bound driver",
       [](SysfsTree& t) { t.add_usb({"", 0x067B, 0x2303, "USB-Serial Controller", false}); },
       R"j({"ports":[],"hints":[{"name":"USB-Serial Controller","vid_pid":"067B:2303","chip":)j" +
           chip("Prolific", "PL2303", kProlificUrl, false) +
           R"j(,"message":"USB-Serial Controller needs the Prolific driver. Download it from Prolific's official site. KELVO doesn't bundle drivers."}]})j"},
      {"an FTDI FT-X without a product text and without a driver",
       [](SysfsTree& t) { t.add_usb({"", 0x0403, 0x6015, std::nullopt, false, "3-2", "DN05ABCD"}); },
       R"j({"ports":[],"hints":[{"name":"FTDI FT-X","vid_pid":"0403:6015","chip":)j" +
           chip("FTDI", "FT-X", kFtdiUrl, true) +
           "," + R"j("message":"FTDI FT-X has no working driver yet. Windows Update usually installs it automatically (Settings → Windows Update → Optional updates); otherwise use the official FTDI driver page."}]})j"},
      {"two identical adapters with a driver",
       [](SysfsTree& t) {
         // Added out of order, ttyUSB1 on 1-2 first, yet the reply lists ttyUSB0 first: ports come
         // sorted by name, not in the order they are found.
         t.add_usb({"ttyUSB1", 0x0403, 0x6001, "FT232R USB UART", true, "1-2"});
         t.add_usb({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART", true, "1-1"});
       },
       R"j({"ports":[{"name":"ttyUSB0","friendly":"FT232R USB UART (ttyUSB0)","vid_pid":"0403:6001","chip":)j" +
           chip("FTDI", "FT232R", kFtdiUrl, true) +
           R"j(},{"name":"ttyUSB1","friendly":"FT232R USB UART (ttyUSB1)","vid_pid":"0403:6001","chip":)j" +
           chip("FTDI", "FT232R", kFtdiUrl, true) + "}],\"hints\":[]}"},
      {"two identical adapters without a driver: one hint",
       [](SysfsTree& t) {
         // Two unbound adapters with the same ids on 1-1 and 1-2 give a single hint, not one each.
         t.add_usb({"", 0x1A86, 0x7523, std::nullopt, false, "1-1"});
         t.add_usb({"", 0x1A86, 0x7523, std::nullopt, false, "1-2"});
       },
       R"j({"ports":[],"hints":[{"name":"WCH CH340","vid_pid":"1A86:7523","chip":)j" + chip("WCH", "CH340", kWchUrl, true) +
           R"j(,"message":"WCH CH340 has no working driver yet. Windows Update usually installs it automatically (Settings → Windows Update → Optional updates); otherwise use the official WCH driver page."}]})j"},
      {"damaged and absurd entries",
       [](SysfsTree& t) {
         // A product text that is a FIFO must not hang the listing.
         t.add_usb({"ttyUSB0", 0x0403, 0x6001, std::nullopt, true, "1-1"});
         ::mkfifo((t.root() / "devices/pci0000:00/0000:00:14.0/usb1/1-1/product").c_str(), 0600);
         // Ids that are not four hex digits make a device no USB adapter.
         t.add_usb({"ttyUSB1", 0x0403, 0x6001, std::string(100000, 'p'), false, "1-2"});
         // Non-hex idVendor text turns ttyUSB1 into a plain "Serial port" with null ids and chip,
         // and its 100000-character product text never appears; ttyUSB0, whose product is a FIFO,
         // is named from the chip table instead.
         t.write("devices/pci0000:00/0000:00:14.0/usb1/1-2/idVendor", "zzzz\n");
         t.add_usb({"", 0x0403, 0x6001, std::nullopt, false, "1-3"});
         // A five-digit idProduct disqualifies the unbound 1-3 adapter entirely, so the reply's
         // hints stay empty.
         t.write("devices/pci0000:00/0000:00:14.0/usb1/1-3/idProduct", "60010\n");
         // A dangling device link and a link loop are skipped.
         std::filesystem::create_directory_symlink(t.root() / "devices/gone", t.root() / "class/tty/ttyUSB7");
         // A link that points at itself; like the dangling ttyUSB7 link it is absent from the
         // reply, and the listing still completes.
         std::filesystem::create_directory_symlink(t.root() / "class/tty/ttyX", t.root() / "class/tty/ttyX");
       },
       R"j({"ports":[{"name":"ttyUSB0","friendly":"FTDI FT232R (ttyUSB0)","vid_pid":"0403:6001","chip":)j" +
           chip("FTDI", "FT232R", kFtdiUrl, true) +
           R"j(},{"name":"ttyUSB1","friendly":"Serial port (ttyUSB1)","vid_pid":null,"chip":null}],"hints":[]})j"},
  };
  // A fresh SysfsTree per row keeps entries from leaking between rows, and SCOPED_TRACE names the
  // row in any failure.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SysfsTree tree;
    row.build(tree);
    auto out = ports(tree.root());
    // ASSERT ends the whole test on the first failed call, since its raw reply would not be a
    // listing to compare.
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.raw, row.reply);
  }
  // A root that does not exist lists nothing.
  auto out = ports("/nonexistent/sysfs");
  // A missing root is an empty listing, not an error.
  EXPECT_EQ(out.raw, R"j({"ports":[],"hints":[]})j");
}

TEST_F(ConsolePorts, TheMainWindowIsRefusedBeforeAnythingIsRead) {
  SysfsTree tree;
  tree.add_usb({"ttyUSB0", 0x0403, 0x6001, "FT232R USB UART"});
  // Every listing opens class/tty; inotify sees each open.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Only IN_OPEN on class/tty is watched; IN_NONBLOCK lets opens() return false at once when no
  // event is queued instead of blocking.
  ASSERT_GE(::inotify_add_watch(watch, (tree.root() / "class/tty").c_str(), IN_OPEN), 0);
  // True if any open was queued since the last read; reading up to 4096 bytes drains the queue, so
  // the next check sees only later opens.
  auto opens = [&] {
    char buf[4096];
    ssize_t n = ::read(watch, buf, sizeof buf);
    return n > 0;
  };

  // From "main" the exact refusal text is expected and no open of class/tty may have happened, so
  // the window check runs before enumeration.
  auto out = ports(tree.root(), "main");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "not allowed from this window");
  EXPECT_FALSE(opens());

  // The same tree from the console window does open class/tty, showing the watch works and that
  // the earlier silence was the refusal's doing.
  out = ports(tree.root());
  EXPECT_TRUE(out.ok);
  EXPECT_TRUE(opens());
  ::close(watch);
}

}  // namespace
}  // namespace orv
