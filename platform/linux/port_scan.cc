// The Linux port list and adapter query, both read from sysfs.
#include "platform/port_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/device_roots.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Attributes are small; a fixture or a broken driver that offers more, or
// something that is not a plain file (a FIFO would block), reads as absent.
constexpr std::size_t kAttributeLimit = 4096;

std::optional<std::string> read_attribute(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(kAttributeLimit, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    if (n >= 0) {
      text.resize(static_cast<std::size_t>(n));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::uint16_t> read_hex16(const fs::path& path) {
  auto text = read_attribute(path);
  if (!text || text->size() != 4) return std::nullopt;
  unsigned value = 0;
  for (char c : *text) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(value);
}

std::string subsystem_of(const fs::path& device) {
  std::error_code ec;
  fs::path link = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string() : link.filename().string();
}

bool is_under(const fs::path& path, const fs::path& root) {
  auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return r == root.end();
}

// "ttyS2" before "ttyS10": names compare by their text and then by the
// number they end in.
bool port_order(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    std::size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    return std::pair{s.substr(0, i), s.substr(i)};
  };
  auto [ta, na] = split(a);
  auto [tb, nb] = split(b);
  if (ta != tb) return ta < tb;
  if (na.size() != nb.size()) return na.size() < nb.size();
  return na < nb;
}

std::vector<fs::path> sorted_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(it->path());
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return port_order(a.filename(), b.filename()); });
  return out;
}

// The kind of the port whose device is `device`: the nearest ancestor that
// says what bus it sits on decides. Only USB ports are told apart; a line
// on a PCI card or a Bluetooth link is listed like any other serial port,
// and the search stops there so that a Bluetooth adapter on USB does not
// make its RFCOMM lines USB adapters.
void classify(const fs::path& device, const fs::path& devices_root, ScannedPort& port) {
  for (fs::path d = device; is_under(d, devices_root) && d != devices_root; d = d.parent_path()) {
    const std::string subsystem = subsystem_of(d);
    if (subsystem == "usb") {
      auto vid = read_hex16(d / "idVendor");
      auto pid = read_hex16(d / "idProduct");
      if (vid && pid) {
        port.kind = PortKind::Usb;
        port.vid = *vid;
        port.pid = *pid;
        port.product = read_attribute(d / "product");
        if (port.product && port.product->empty()) port.product.reset();
        return;
      }
    } else if (subsystem == "bluetooth" || subsystem == "pci") {
      return;
    }
    if (d == d.parent_path()) break;
  }
}

}  // namespace

std::vector<ScannedPort> scan_serial_ports() {
  std::vector<ScannedPort> ports;
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs_root(), ec);
  if (ec) return ports;
  const fs::path devices_root = root / "devices";
  for (const fs::path& tty : sorted_entries(root / "class" / "tty")) {
    ScannedPort port;
    port.name = tty.filename().string();
    if (port.name.starts_with("lp") || port.name.starts_with("ttyprintk")) continue;
    // Virtual consoles, pseudo-terminals and the like have no device behind
    // them; an RFCOMM line has one only while its link is up.
    const bool rfcomm = port.name.starts_with("rfcomm");
    fs::path device = fs::canonical(tty / "device", ec);
    if ((ec || !is_under(device, devices_root)) && !rfcomm) continue;
    // A serial-core line of type 0 is a placeholder with no hardware.
    if (auto type = read_attribute(tty / "type"); type && *type == "0") continue;
    if (!ec && !rfcomm) classify(device, devices_root, port);
    ports.push_back(std::move(port));
  }
  return ports;
}

std::string query_usb_serial_adapters(std::span<const std::uint16_t> vendor_ids) {
  std::error_code ec;
  const fs::path root = fs::canonical(sysfs_root(), ec);
  if (ec) return "";
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const fs::path& entry : sorted_entries(root / "bus" / "usb" / "devices")) {
    fs::path device = fs::canonical(entry, ec);
    if (ec || !is_under(device, root / "devices")) continue;
    auto vid = read_hex16(device / "idVendor");
    auto pid = read_hex16(device / "idProduct");
    if (!vid || !pid || std::find(vendor_ids.begin(), vendor_ids.end(), *vid) == vendor_ids.end()) continue;
    // Interfaces are the device's children named "<device>:<config>.<n>".
    bool bound = false;
    for (const fs::path& child : sorted_entries(device))
      if (child.filename().string().find(':') != std::string::npos && fs::is_symlink(child / "driver", ec)) bound = true;
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB\\VID_%04X&PID_%04X\\", *vid, *pid);
    auto serial = read_attribute(device / "serial");
    auto product = read_attribute(device / "product");
    nlohmann::ordered_json d;
    d["InstanceId"] = ids + (serial && !serial->empty() ? *serial : device.filename().string());
    d["FriendlyName"] = product && !product->empty() ? nlohmann::ordered_json(*product) : nlohmann::ordered_json();
    d["Status"] = bound ? "OK" : "Error";
    d["Problem"] = nullptr;
    devices.push_back(std::move(d));
  }
  if (devices.empty()) return "";
  const auto& out = devices.size() == 1 ? devices[0] : devices;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace orv
