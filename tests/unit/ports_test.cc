// The port list's pure parts: the adapter table, the port labels, the
// reader of the adapter query's output (PowerShell-shaped fixtures) and the
// driver hints built from it.
#include <gtest/gtest.h>

#include "console-core/ports.h"

namespace orv {
namespace {

// Each case pairs a VID:PID with the expected vendor, family and Windows Update flag; a nullopt
// vendor means usb_adapter_hint must return no hint at all. A product not listed for its vendor
// gets that vendor's default family: 0x0403:0x6012 gives "FTDI" and 0x1A86:0x0001 gives "CH34x".
// 0x2341 is not a listed vendor, so it gets no hint.
TEST(UsbAdapterHint, FamiliesComeFromTheTableAndOtherProductsGetTheVendorsDefault) {
  struct Case {
    std::uint16_t vid, pid;
    std::optional<std::string> vendor, family;
    bool windows_update;
  };
  const Case cases[] = {
      {0x0403, 0x6001, "FTDI", "FT232R", true},
      {0x0403, 0x6015, "FTDI", "FT-X", true},
      {0x0403, 0x6012, "FTDI", "FTDI", true},
      {0x067B, 0x23C3, "Prolific", "PL2303G", false},
      {0x067B, 0x2303, "Prolific", "PL2303", false},
      {0x10C4, 0xEA60, "Silicon Labs", "CP210x (CP2102/CP2104)", true},
      {0x10C4, 0xEA71, "Silicon Labs", "CP2108", true},
      {0x1A86, 0x7523, "WCH", "CH340", true},
      {0x1A86, 0x7522, "WCH", "CH340K", true},
      {0x1A86, 0x0001, "WCH", "CH34x", true},
      {0x2341, 0x0043, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto chip = usb_adapter_hint(c.vid, c.pid);
    // ASSERT rather than EXPECT, so a presence mismatch never reaches the dereference of c.vendor
    // below; the uint16_t ids print in decimal.
    ASSERT_EQ(chip.has_value(), c.vendor.has_value()) << c.vid << ":" << c.pid;
    if (!chip) continue;
    EXPECT_EQ(chip->vendor, *c.vendor);
    EXPECT_EQ(chip->family, *c.family);
    EXPECT_EQ(chip->windows_update, c.windows_update);
    // Only the scheme of the driver link is pinned; the rest of the link is not compared.
    EXPECT_TRUE(chip->driver_url.starts_with("https://")) << chip->driver_url;
  }
}

// The label is " (name)" appended to a base: the product text when there is one, else vendor plus
// family for a known chip ("WCH" + "CH340"), else a text chosen by kind. vid_pid is four uppercase
// hex digits per id, so 0xabcd:0x00ef gives "ABCD:00EF"; the non-USB cases, whose ids are zero,
// get none.
TEST(PortEntry, LabelsByKind) {
  struct Case {
    // ScannedPort fields in order: name, kind, vid, pid, product text.
    ScannedPort port;
    std::string friendly;
    std::optional<std::string> vid_pid;
    std::optional<std::string> family;
  };
  const Case cases[] = {
      // The product text is used unchanged, a port name inside it included.
      {{"COM5", PortKind::Usb, 0x0403, 0x6001, "USB Serial Port (COM5)"}, "USB Serial Port (COM5) (COM5)", "0403:6001",
       "FT232R"},
      {{"COM4", PortKind::Usb, 0x1A86, 0x7523, std::nullopt}, "WCH CH340 (COM4)", "1A86:7523", "CH340"},
      {{"COM4", PortKind::Usb, 0xabcd, 0x00ef, std::nullopt}, "USB serial (COM4)", "ABCD:00EF", std::nullopt},
      {{"rfcomm0", PortKind::Bluetooth, 0, 0, std::nullopt}, "Bluetooth serial (rfcomm0)", std::nullopt, std::nullopt},
      {{"ttyS4", PortKind::Pci, 0, 0, std::nullopt}, "Serial port (ttyS4)", std::nullopt, std::nullopt},
      {{"COM1", PortKind::Other, 0, 0, std::nullopt}, "Serial port (COM1)", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    PortEntry e = port_entry(c.port);
    EXPECT_EQ(e.name, c.port.name);
    EXPECT_EQ(e.friendly, c.friendly);
    EXPECT_EQ(e.vid_pid, c.vid_pid);
    // Only the chip's family is compared; an absent chip maps to nullopt so both sides are
    // optionals.
    EXPECT_EQ(e.chip ? std::optional(e.chip->family) : std::nullopt, c.family) << c.friendly;
  }
}

// The reader takes either an object keyed by field name, ignoring unknown keys such as "Extra", or
// an array holding InstanceId, FriendlyName, Status, Problem in that order; a null FriendlyName
// reads as absent.
TEST(PnpDeviceFromValue, ObjectAndArrayFormsAndTheirErrors) {
  auto ok = pnp_device_from_value(Json::parse(
      R"j({"InstanceId":"USB\\VID_0403&PID_6001\\A1","FriendlyName":null,"Status":"Error","Problem":28,"Extra":1})j"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->InstanceId, "USB\\VID_0403&PID_6001\\A1");
  EXPECT_FALSE(ok->FriendlyName);
  EXPECT_EQ(ok->Status, std::optional<std::string>("Error"));
  // Problem keeps the raw Json value, so it is compared with Json(28).
  EXPECT_EQ(ok->Problem, Json(28));

  // Positional form: the fourth element, null, fills Problem.
  auto array = pnp_device_from_value(Json::parse(R"j(["USB\\VID_1A86&PID_7523\\5","CH340","OK",null])j"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->FriendlyName, std::optional<std::string>("CH340"));

  struct Case {
    const char* json;
    std::string error;
  };
  const Case errors[] = {
      {R"j({"FriendlyName":"x"})j", "missing field `InstanceId`"},
      {R"j({"InstanceId":5})j", "invalid type: integer `5`, expected a string"},
      {R"j({"InstanceId":"x","Status":true})j", "invalid type: boolean `true`, expected a string"},
      {R"j(["x","y","OK"])j", "invalid length 3, expected struct PnpDevice with 4 elements"},
      {R"j("USB")j", "invalid type: string \"USB\", expected struct PnpDevice"},
  };
  for (const auto& c : errors) {
    auto r = pnp_device_from_value(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

// Runs the whole pipeline from raw query output to hint names, so each case below needs only the
// names that come out, in order.
std::vector<std::string> hint_names(std::string_view output) {
  std::vector<std::string> names;
  for (const auto& h : driver_hints(pnp_devices_from_output(output))) names.push_back(h.name);
  return names;
}

// Output that is neither one device object nor an array of them (empty text, an error message, a
// bare number) gives no devices instead of failing. The FTDI fixture uses the "+"-separated
// FTDIBUS id form and is still hinted.
TEST(PnpOutput, ObjectArrayEmptyAndVoidedForms) {
  using V = std::vector<std::string>;
  const std::string ftdi = R"j({"InstanceId":"FTDIBUS\\VID_0403+PID_6001+A1\\0000","FriendlyName":"USB Serial Port (COM5)","Status":"Error","Problem":28})j";
  const std::string ch340 = R"j({"InstanceId":"USB\\VID_1A86&PID_7523\\5&1","FriendlyName":"USB-SERIAL CH340 (COM4)","Status":"Unknown","Problem":null})j";
  struct Case {
    std::string output;
    V names;
  };
  const Case cases[] = {
      {" \r\n" + ftdi + "\r\n", {"USB Serial Port (COM5)"}},  // one device: ConvertTo-Json writes an object
      {"[" + ftdi + "," + ch340 + "]", {"USB Serial Port (COM5)", "USB-SERIAL CH340 (COM4)"}},
      {"[]", {}},
      {"", {}},
      {"Get-PnpDevice : The term is not recognized", {}},
      // One unreadable element voids the whole array.
      {"[" + ftdi + R"j(,{"FriendlyName":"no id"}])j", {}},
      // A device's key given twice makes it unreadable, and with it the array.
      {R"j([{"InstanceId":"USB\\VID_0403&PID_6001\\1","InstanceId":"x"}])j", {}},
      {"42", {}},
      // A driver that works is no hint, whatever the letter case.
      {R"j([{"InstanceId":"USB\\VID_0403&PID_6001\\1","Status":"ok"},{"InstanceId":"USB\\VID_0403&PID_6001\\2","Status":"OK"}])j", {}},
      // No Status: considered. Ids without readable numbers, or of another vendor: skipped.
      {R"j([{"InstanceId":"usb\\vid_10c4&pid_ea60\\1"},{"InstanceId":"USB\\VID_04G3&PID_6001\\1"},{"InstanceId":"USB\\VID_0403\\1"},{"InstanceId":"USB\\VID_2341&PID_0043\\1","Status":"Error"}])j",
       {"Silicon Labs CP210x (CP2102/CP2104)"}},
      // Invalid UTF-8 in the output is replaced, not fatal.
      {"{\"InstanceId\":\"USB\\\\VID_1A86&PID_7523\\\\1\",\"FriendlyName\":\"CH340 \xff\"}", {"CH340 \xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hint_names(c.output), c.names) << c.output;
}

// Six devices give five hints in input order. The two Prolific names containing "phased out", in
// either letter case, get the unsupported-driver message; the PL2303GC, without it, gets the plain
// driver message. DN1 and DN2 share 0403:6015 and the derived name "FTDI FT-X", so they merge; DN3
// has its own name.
TEST(DriverHints, MessagesByVendorAndDeDuplication) {
  auto hints = driver_hints(pnp_devices_from_output(R"j([
    {"InstanceId":"USB\\VID_067B&PID_2303\\1","FriendlyName":"Prolific USB-to-Serial Comm Port (Phased Out Since 2012. Please Contact Your Supplier.)","Status":"Error"},
    {"InstanceId":"USB\\VID_067B&PID_23A3\\1","FriendlyName":"Prolific PL2303GT USB Serial COM Port (pHaSeD oUt)","Status":"Error"},
    {"InstanceId":"USB\\VID_067B&PID_23C3\\1","FriendlyName":"Prolific PL2303GC","Status":"Error"},
    {"InstanceId":"USB\\VID_0403&PID_6015\\DN1","Status":"Error"},
    {"InstanceId":"USB\\VID_0403&PID_6015\\DN2","Status":"Error"},
    {"InstanceId":"USB\\VID_0403&PID_6015\\DN3","FriendlyName":"FT230X Basic UART","Status":"Error"}
  ])j"));
  ASSERT_EQ(hints.size(), 5u);
  EXPECT_EQ(hints[0].message,
            "Prolific USB-to-Serial Comm Port (Phased Out Since 2012. Please Contact Your Supplier.): Windows says this "
            "Prolific adapter isn't supported by the installed driver. Get the official Prolific driver (or use a "
            "newer adapter). KELVO doesn't bundle drivers.");
  // 0x067B:0x2303 maps to PL2303, whose vendor is not served by Windows Update, so the message
  // points to the vendor's driver instead.
  EXPECT_EQ(hints[0].chip.family, "PL2303");
  EXPECT_FALSE(hints[0].chip.windows_update);
  EXPECT_TRUE(hints[1].message.starts_with("Prolific PL2303GT USB Serial COM Port (pHaSeD oUt): Windows says"));
  EXPECT_EQ(hints[2].message,
            "Prolific PL2303GC needs the Prolific driver. Download it from Prolific's official site. KELVO doesn't "
            "bundle drivers.");
  // The same ids and name twice give one hint; another name another.
  EXPECT_EQ(hints[3].name, "FTDI FT-X");
  EXPECT_EQ(hints[3].vid_pid, "0403:6015");
  // Vendors with windows_update set get the Windows Update message, with the vendor's official
  // driver page as fallback.
  EXPECT_EQ(hints[3].message,
            "FTDI FT-X has no working driver yet. Windows Update usually installs it automatically (Settings \u2192 "
            "Windows Update \u2192 Optional updates); otherwise use the official FTDI driver page.");
  EXPECT_EQ(hints[4].name, "FT230X Basic UART");
}

}  // namespace
}  // namespace orv
