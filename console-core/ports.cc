/*
 * Lists serial ports for display and turns USB serial adapters whose device status is not OK into
 * driver hints. list_ports scans the ports and makes each a PortEntry with a friendly label and a
 * chip hint from the USB vendor tables. It then queries device records for the known vendor IDs
 * and parses that JSON output into PnpDevice values. Devices that are not OK become deduplicated
 * DriverHint messages.
 */
#include "console-core/ports.h"

#include <array>
#include <cstdio>

#include "console-core/text.h"
#include "console-core/usb_adapters.h"

namespace orv {

namespace {

// The order of a device's members: the array form is read in this order, and pnp_device_field
// returns these indexes, which take() dispatches on.
constexpr std::array<std::string_view, 4> kPnpFields{"InstanceId", "FriendlyName", "Status", "Problem"};

// Only a-z changes, so other bytes pass through; hex4_at relies on this to accept just 0-9 and
// A-F.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Exactly four hex digits at pos, none when fewer than four bytes remain or any byte is not a
// digit; e.g. "067B" gives 0x067B (1659). Four digits never pass 0xFFFF, so the cast loses
// nothing.
std::optional<std::uint16_t> hex4_at(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (char c : text.substr(pos, 4)) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;  // already upper-cased
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

std::string chip_name(const ChipHint& chip) { return chip.vendor + " " + chip.family; }

std::string hint_message(const std::string& name, const ChipHint& chip) {
  const std::string upper = ascii_upper(name);
  if (chip.vendor == "Prolific") {
    // Searched in the upper-cased name, so these phrases match in any case.
    if (upper.find("PHASED OUT") != std::string::npos || upper.find("PLEASE CONTACT") != std::string::npos)
      return name +
             ": Windows says this Prolific adapter isn't supported by the installed driver. Get the official "
             "Prolific driver (or use a newer adapter). KELVO doesn't bundle drivers.";
    return name + " needs the Prolific driver. Download it from Prolific's official site. KELVO doesn't bundle drivers.";
  }
  return name +
         " has no working driver yet. Windows Update usually installs it automatically (Settings \u2192 Windows "
         "Update \u2192 Optional updates); otherwise use the official " +
         chip.vendor + " driver page.";
}

// One member of a device: optional texts take null as none.
Result<std::optional<std::string>> optional_text(const Json& v) { return value_to_optional_string(v); }

}  // namespace

std::optional<ChipHint> usb_adapter_hint(std::uint16_t vid, std::uint16_t pid) {
  const UsbVendor* vendor = usb_vendor(vid);
  if (!vendor) return std::nullopt;
  std::string_view family = vendor->other_family;
  // No break: when several entries match the pair, the last one wins; with none, the vendor's
  // other_family stays.
  for (const auto& [v, f] : kUsbFamilies)
    if (v == vid && f.pid == pid) family = f.family;
  return ChipHint{std::string(vendor->vendor), std::string(family), std::string(vendor->driver_url),
                  vendor->windows_update};
}

std::string vid_pid_text(std::uint16_t vid, std::uint16_t pid) {
  // Two 16-bit values as "%04X:%04X" take at most nine characters plus the terminator; e.g. 0x67B
  // and 0x2303 give "067B:2303".
  char text[10];
  std::snprintf(text, sizeof text, "%04X:%04X", vid, pid);
  return text;
}

std::optional<int> pnp_device_field(std::string_view key) {
  for (std::size_t i = 0; i < kPnpFields.size(); ++i)
    if (kPnpFields[i] == key) return static_cast<int>(i);
  return std::nullopt;
}

Result<PnpDevice> pnp_device_from_value(const Json& value) {
  using R = Result<PnpDevice>;
  PnpDevice device;
  // Which members were met; only InstanceId's flag is checked afterwards, to report it missing.
  std::array<bool, 4> seen{};
  // Member i from `v`; false with `error` set when it has the wrong kind.
  std::string error;
  auto take = [&](int i, const Json& v) {
    seen[i] = true;
    if (i == 0) {
      auto s = value_to_string(v);
      // The comma expression stores the message in error and makes the lambda return false.
      if (!s) return error = s.error(), false;
      device.InstanceId = *s;
    } else if (i == 1 || i == 2) {
      auto s = optional_text(v);
      if (!s) return error = s.error(), false;
      (i == 1 ? device.FriendlyName : device.Status) = *s;
    } else if (!v.is_null()) {
      device.Problem = v;
    }
    return true;
  };
  if (value.is_array()) {
    // The array form needs exactly four elements; too few and too many fail with different
    // messages.
    if (value.size() < kPnpFields.size())
      return R::fail(invalid_length_error(value.size(), "struct PnpDevice with 4 elements"));
    if (value.size() > kPnpFields.size())
      return R::fail(invalid_length_error(value.size(), kFewerElementsExpected));
    for (int i = 0; i < 4; ++i)
      if (!take(i, value[static_cast<std::size_t>(i)])) return R::fail(error);
    return device;
  }
  if (!value.is_object()) return R::fail(invalid_type_error(value, pnp_device_type_text));
  // Members other than the four fields are passed over.
  for (const auto& [key, v] : value.items())
    if (auto i = pnp_device_field(key); i && !take(*i, v)) return R::fail(error);
  if (!seen[0]) return R::fail(missing_field_error("InstanceId"));
  return device;
}

std::vector<PnpDevice> pnp_devices_from_output(std::string_view output) {
  const std::string text = replace_invalid_utf8(output);
  const std::string_view trimmed = trim_white_space(text);
  // A device's key given twice voids it (and with it an array of them):
  // the device members are one level down in an object, two in an array.
  const int device_depth = trimmed.starts_with('[') ? 2 : 1;
  auto parsed = parse_json_strict(trimmed, [device_depth](int depth, const std::string& key) {
    return depth == device_depth && pnp_device_field(key).has_value();
  });
  std::vector<PnpDevice> devices;
  // Output that does not parse, or whose top level is neither an object nor an array, gives no
  // devices.
  if (!parsed) return devices;
  if (parsed->is_object()) {
    if (auto d = pnp_device_from_value(*parsed)) devices.push_back(std::move(*d));
  } else if (parsed->is_array()) {
    for (const auto& element : *parsed) {
      auto d = pnp_device_from_value(element);
      // One bad element empties the whole list rather than dropping just that device.
      if (!d) return {};
      devices.push_back(std::move(*d));
    }
  }
  return devices;
}

std::vector<DriverHint> driver_hints(const std::vector<PnpDevice>& devices) {
  std::vector<DriverHint> hints;
  for (const auto& device : devices) {
    // A device with no Status counts as not OK, so it can still get a hint.
    if (device.Status && ascii_lower(*device.Status) == "ok") continue;
    const std::string id = ascii_upper(device.InstanceId);
    // Only the first "VID_" and "PID_" of the upper-cased id count; e.g.
    // "USB\VID_067B&PID_2303\..." gives 067B and 2303, and a bad digit group skips the device.
    const std::size_t v = id.find("VID_");
    const std::size_t p = id.find("PID_");
    if (v == std::string::npos || p == std::string::npos) continue;
    auto vid = hex4_at(id, v + 4);
    auto pid = hex4_at(id, p + 4);
    if (!vid || !pid) continue;
    auto chip = usb_adapter_hint(*vid, *pid);
    if (!chip) continue;
    std::string name = device.FriendlyName ? *device.FriendlyName : chip_name(*chip);
    std::string message = hint_message(name, *chip);
    std::string vid_pid = vid_pid_text(*vid, *pid);
    bool seen = false;
    // Devices with the same name and VID:PID give one hint; differing friendly names keep both.
    for (const auto& h : hints)
      if (h.vid_pid == vid_pid && h.name == name) seen = true;
    if (!seen) hints.push_back(DriverHint{std::move(name), std::move(vid_pid), std::move(message), std::move(*chip)});
  }
  return hints;
}

PortEntry port_entry(const ScannedPort& port) {
  PortEntry entry;
  entry.name = port.name;
  switch (port.kind) {
    case PortKind::Usb: {
      entry.chip = usb_adapter_hint(port.vid, port.pid);
      entry.vid_pid = vid_pid_text(port.vid, port.pid);
      // The label comes from the scanned product text, else the chip name, else "USB serial".
      const std::string label = port.product ? *port.product : entry.chip ? chip_name(*entry.chip) : "USB serial";
      entry.friendly = label + " (" + port.name + ")";
      break;
    }
    case PortKind::Bluetooth:
      entry.friendly = "Bluetooth serial (" + port.name + ")";
      break;
    case PortKind::Pci:
    case PortKind::Other:
      entry.friendly = "Serial port (" + port.name + ")";
      break;
  }
  return entry;
}

PortListing list_ports() {
  PortListing listing;
  for (const auto& port : scan_serial_ports()) listing.ports.push_back(port_entry(port));
  // Only the vendor IDs in kUsbVendors are queried, so hints come only for adapters those tables
  // know.
  std::array<std::uint16_t, kUsbVendors.size()> vids{};
  for (std::size_t i = 0; i < kUsbVendors.size(); ++i) vids[i] = kUsbVendors[i].vid;
  listing.hints = driver_hints(pnp_devices_from_output(query_usb_serial_adapters(vids)));
  return listing;
}

}  // namespace orv
