// How batches of events travel from the window's process to its page: the
// messages the window sends to the web process's extension, the bytes of a
// batch, and the reader the extension runs over them. Header only, with
// nothing but the standard library, since both sides build it.
//
// Messages to the page (WebKit user messages), each answered once the
// extension is done with it:
//   kRingMessage (t size) with one descriptor: the page's shared region
//     (EventRing), sent before the first batch of every document;
//   kBatchMessage (t batch, t offset, t length): a batch in that region;
//   kInlineBatchMessage (t batch, ay bytes): a batch that fits no slot.
// The extension hands each batch to the function that the page's bridge
// gave the native function kAttachGlobal (once per document, before any
// page script runs), as (batch id, [name, payload, name, payload...]) with
// each payload parsed from its JSON text; an event whose text does not
// parse is left out of its batch.
//
// A batch's bytes:
//   u32 count, then per event:
//     u32 name length, name bytes, NUL, u32 payload length, payload bytes, NUL
//
// Integers are little-endian. The NULs let the reader hand each text to C
// interfaces in place; a text that holds a NUL of its own is cut there by
// them, which JSON text never does (it escapes every control character).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fw::wire {

inline constexpr const char* kRingMessage = "orv:event-ring";
inline constexpr const char* kBatchMessage = "orv:events";
inline constexpr const char* kInlineBatchMessage = "orv:events-inline";
inline constexpr const char* kAttachGlobal = "__ORV_IPC_EVENTS__";
// The module's file, in the folder "web-extension" beside the program.
inline constexpr const char* kExtensionFolder = "web-extension";
inline constexpr const char* kExtensionFile = "liborv_web_extension.so";

using Event = std::pair<std::string, std::string>;  // event name, payload JSON text

inline std::size_t batch_size(const std::vector<Event>& batch) {
  std::size_t n = 4;
  for (const auto& [event, payload] : batch) n += 10 + event.size() + payload.size();
  return n;
}

// Writes the batch into `out`, which holds at least batch_size(batch) bytes.
inline void write_batch(char* out, const std::vector<Event>& batch) {
  auto u32 = [&](std::size_t v) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto text = [&](std::string_view s) {
    u32(s.size());
    std::memcpy(out, s.data(), s.size());
    out += s.size();
    *out++ = '\0';
  };
  u32(batch.size());
  for (const auto& [event, payload] : batch) {
    text(event);
    text(payload);
  }
}

// One event as the reader finds it: views into the batch's bytes, each
// followed by its NUL.
struct EventView {
  std::string_view name;
  std::string_view payload;
};

// Reads a batch written by write_batch; nothing when the bytes are not one.
inline std::optional<std::vector<EventView>> read_batch(const char* data, std::size_t size) {
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t& v) {
    if (size - at < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
    at += 4;
    return true;
  };
  auto text = [&](std::string_view& s) {
    std::uint32_t n = 0;
    if (!u32(n) || size - at < std::size_t(n) + 1 || data[at + n] != '\0') return false;
    s = std::string_view(data + at, n);
    at += std::size_t(n) + 1;
    return true;
  };
  std::uint32_t count = 0;
  if (!u32(count) || count > (size - at) / 10) return std::nullopt;
  std::vector<EventView> out(count);
  for (auto& e : out)
    if (!text(e.name) || !text(e.payload)) return std::nullopt;
  if (at != size) return std::nullopt;
  return out;
}

}  // namespace fw::wire
