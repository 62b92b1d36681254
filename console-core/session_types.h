// The two interfaces every session back end (SSH, Telnet, serial) is written
// against: SessionCommand comes down from the console commands through the
// session's inbox, SessionEvent goes up through the session's EventSink.
// How a back end uses them: console-core/session_backend.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace orv {

// What the commands send to a running session.
struct CmdData {
  std::vector<std::uint8_t> bytes;
};
struct CmdResize {
  std::uint32_t cols;
  std::uint32_t rows;
};
struct CmdClose {};
using SessionCommand = std::variant<CmdData, CmdResize, CmdClose>;

// What a session reports to its sink. "Closed" is always the last report.
namespace ev {
// Which copies of a chunk a Data report is for. A back end whose device
// cannot be paused (a serial line without flow control) keeps reading while
// the page is behind: it reports each chunk to the session log at once and
// holds the page's copy back, reporting it later on its own.
enum class DataCopies : std::uint8_t { LogAndPage, Log, Page };
struct Data {
  std::vector<std::uint8_t> data;
  DataCopies copies = DataCopies::LogAndPage;
};
struct Status {
  std::string message;
};
struct HostKeyPinned {
  std::string host;
  std::uint16_t port;
  std::string algorithm;
  std::string fingerprint;
};
struct HostKeyChanged {
  std::string host;
  std::uint16_t port;
  std::string expected;
  std::string got;
  std::string algorithm;
};
struct Algorithms {
  std::string kex;
  std::string host_key;
  std::string cipher;
  std::string mac_client;
  std::string mac_server;
};
struct Connected {
  std::string label;
};
struct Closed {
  std::string reason;
  std::uint64_t bytes_in;
  std::uint64_t bytes_out;
};
}  // namespace ev

using SessionEvent = std::variant<ev::Data, ev::Status, ev::HostKeyPinned, ev::HostKeyChanged,
                                  ev::Algorithms, ev::Connected, ev::Closed>;

// The shared callable through which one session reports. May be called from
// any of the session's threads; never blocks on the page.
using EventSink = std::shared_ptr<const std::function<void(SessionEvent)>>;

}  // namespace orv
