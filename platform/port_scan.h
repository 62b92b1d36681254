// The serial ports present on this machine and the state of the USB serial
// adapters plugged in. Both block (device tree, child process) and neither
// fails: whatever cannot be found or read is simply left out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orv {

enum class PortKind : std::uint8_t { Usb, Pci, Bluetooth, Other };

struct ScannedPort {
  std::string name;  // what the user connects to
  PortKind kind = PortKind::Other;
  std::uint16_t vid = 0;  // USB only
  std::uint16_t pid = 0;
  std::optional<std::string> product;  // USB only, when the device gives one
};

// Printer ports and virtual consoles are left out; the order is stable.
// The kinds given are Usb and Other only (a PCI card's line and an RFCOMM
// link are Other); Pci and Bluetooth are kinds the port entries still label.
std::vector<ScannedPort> scan_serial_ports();

// The present USB devices of the given vendors as the system's device
// manager reports them: the text that `Get-PnpDevice ... | Select-Object
// InstanceId,FriendlyName,Status,Problem | ConvertTo-Json -Compress`
// prints (nothing for no device, an object for one, an array for several).
// On Windows it is that query's output; elsewhere the same shape is built
// from the device tree (Status "OK" when a driver is bound to one of the
// device's interfaces, else "Error").
std::string query_usb_serial_adapters(std::span<const std::uint16_t> vendor_ids);

}  // namespace orv
