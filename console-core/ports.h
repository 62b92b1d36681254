// The console's port list: the serial ports of the machine labelled for the
// port picker, the USB adapters among them recognised by chip, and the
// adapters whose driver is not working turned into hints with the vendor's
// driver page. Nothing here fails: what cannot be found or read is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console-core/json.h"
#include "platform/port_scan.h"
#include "platform/result.h"

namespace orv {

struct ChipHint {
  std::string vendor;
  std::string family;
  std::string driver_url;
  bool windows_update = false;
  bool operator==(const ChipHint&) const = default;
};

struct PortEntry {
  std::string name;
  std::string friendly;
  std::optional<std::string> vid_pid;  // "0403:6001"; USB ports only
  std::optional<ChipHint> chip;
};

struct DriverHint {
  std::string name;
  std::string vid_pid;
  std::string message;
  ChipHint chip;
};

// One device of the adapter query's output.
struct PnpDevice {
  std::string InstanceId;
  std::optional<std::string> FriendlyName;
  std::optional<std::string> Status;
  std::optional<Json> Problem;  // read, not used
};

struct PortListing {
  std::vector<PortEntry> ports;
  std::vector<DriverHint> hints;
};

// The chip of a USB vendor and product id, or none for a vendor outside the
// adapter table.
std::optional<ChipHint> usb_adapter_hint(std::uint16_t vid, std::uint16_t pid);

inline constexpr std::string_view pnp_device_type_text = "struct PnpDevice";
// Member number 0 to 3 of a key (exact), or none.
std::optional<int> pnp_device_field(std::string_view key);
// One device from an object, or from an array of the four values in field
// order; errors are the JSON reader's texts.
Result<PnpDevice> pnp_device_from_value(const Json& value);

// The devices in the adapter query's output: an object gives one, an array
// one per element, but no device at all when any element is unreadable;
// anything else, or text that does not parse, gives none.
std::vector<PnpDevice> pnp_devices_from_output(std::string_view output);

// The hints for the devices whose driver is not working, de-duplicated by
// vid_pid and name, in the devices' order.
std::vector<DriverHint> driver_hints(const std::vector<PnpDevice>& devices);

// The port picker's entry for one scanned port.
PortEntry port_entry(const ScannedPort& port);

// "0403:6001"
std::string vid_pid_text(std::uint16_t vid, std::uint16_t pid);

// Scans the ports and queries the adapters. Blocks; run it off the async
// workers.
PortListing list_ports();

}  // namespace orv
