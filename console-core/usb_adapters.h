// The USB serial adapter chips the console recognises, with each vendor's
// driver page. The port listing's hints and the link command's allow-list
// both read this one table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace orv {

struct UsbFamily {
  std::uint16_t pid;
  std::string_view family;
};

struct UsbVendor {
  std::uint16_t vid;
  std::string_view vendor;
  std::string_view other_family;  // the family of any product id not listed
  bool windows_update;
  std::string_view driver_url;
};

inline constexpr std::array<UsbVendor, 4> kUsbVendors{{
    {0x0403, "FTDI", "FTDI", true, "https://ftdichip.com/drivers/vcp-drivers/"},
    {0x067B, "Prolific", "PL2303", false, "https://www.prolific.com.tw/US/ShowProduct.aspx?p_id=225&pcid=41"},
    {0x10C4, "Silicon Labs", "CP210x", true, "https://www.silabs.com/developers/usb-to-uart-bridge-vcp-drivers"},
    {0x1A86, "WCH", "CH34x", true, "https://www.wch-ic.com/downloads/CH341SER_EXE.html"},
}};

inline constexpr std::array<std::pair<std::uint16_t, UsbFamily>, 18> kUsbFamilies{{
    {0x0403, {0x6001, "FT232R"}},
    {0x0403, {0x6010, "FT2232"}},
    {0x0403, {0x6011, "FT4232"}},
    {0x0403, {0x6014, "FT232H"}},
    {0x0403, {0x6015, "FT-X"}},
    {0x067B, {0x23A3, "PL2303G"}},
    {0x067B, {0x23B3, "PL2303G"}},
    {0x067B, {0x23C3, "PL2303G"}},
    {0x067B, {0x23D3, "PL2303G"}},
    {0x067B, {0x23E3, "PL2303G"}},
    {0x067B, {0x23F3, "PL2303G"}},
    {0x10C4, {0xEA60, "CP210x (CP2102/CP2104)"}},
    {0x10C4, {0xEA70, "CP2105"}},
    {0x10C4, {0xEA71, "CP2108"}},
    {0x1A86, {0x7523, "CH340"}},
    {0x1A86, {0x5523, "CH341"}},
    {0x1A86, {0x55D4, "CH9102"}},
    {0x1A86, {0x7522, "CH340K"}},
}};

// The vendor row of `vid`, or null.
constexpr const UsbVendor* usb_vendor(std::uint16_t vid) {
  for (const auto& v : kUsbVendors)
    if (v.vid == vid) return &v;
  return nullptr;
}

}  // namespace orv
