#include "src/console/event_sink.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "console-core/base64.h"
#include "console-core/json.h"
#include "console-core/log.h"
#include "src/console/command_surface.h"

namespace orv {

namespace {

std::string data_payload(std::uint32_t id, std::span<const std::uint8_t> bytes) {
  // Built by hand: this runs for every chunk of device output, and the
  // Base64 text is written straight into the payload.
  static constexpr std::string_view kHead = "{\"b64\":\"";
  const std::string tail = "\",\"id\":" + std::to_string(id) + ",\"type\":\"data\"}";
  const std::size_t b64 = base64_encoded_size(bytes.size());
  // One allocation of the final size: the tail must not grow (and so copy)
  // a string of a whole chunk's Base64.
  std::string out;
  out.reserve(kHead.size() + b64 + 1 + tail.size());
  out.resize(kHead.size() + b64 + 1);
  std::copy(kHead.begin(), kHead.end(), out.begin());
  base64_encode_into(out.data() + kHead.size(), bytes);
  out.resize(kHead.size() + b64);  // drops OpenSSL's NUL
  out += tail;
  return out;
}

struct PayloadOf {
  std::uint32_t id;
  Json operator()(const ev::Data&) const { return {}; }  // not used: see data_payload
  Json operator()(const ev::Status& e) const { return {{"id", id}, {"message", e.message}, {"type", "status"}}; }
  Json operator()(const ev::HostKeyPinned& e) const {
    return {{"algorithm", e.algorithm}, {"fingerprint", e.fingerprint}, {"host", e.host},
            {"id", id},                 {"port", e.port},               {"type", "host_key_pinned"}};
  }
  Json operator()(const ev::HostKeyChanged& e) const {
    return {{"algorithm", e.algorithm}, {"expected", e.expected}, {"got", e.got},
            {"host", e.host},           {"id", id},               {"port", e.port},
            {"type", "host_key_changed"}};
  }
  Json operator()(const ev::Algorithms& e) const {
    return {{"cipher", e.cipher},         {"host_key", e.host_key},     {"id", id},       {"kex", e.kex},
            {"mac_client", e.mac_client}, {"mac_server", e.mac_server}, {"type", "algorithms"}};
  }
  Json operator()(const ev::Connected& e) const { return {{"id", id}, {"label", e.label}, {"type", "connected"}}; }
  Json operator()(const ev::Closed& e) const {
    return {{"bytes_in", e.bytes_in}, {"bytes_out", e.bytes_out}, {"id", id}, {"reason", e.reason}, {"type", "closed"}};
  }
};

void log_data(const EventSinkState& sink, const std::vector<std::uint8_t>& bytes) {
  if (!sink.logs) return;
  std::lock_guard lock(sink.logs->mutex);
  auto it = sink.logs->map.find(sink.id);
  if (it == sink.logs->map.end() || !it->second.file) return;
  const std::string text =
      clean_log_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (text.empty()) return;
  // A failed write is dropped; the entry stays and the next chunk tries again.
  std::fwrite(text.data(), 1, text.size(), it->second.file.get());
  std::fflush(it->second.file.get());
}

void close_session(const EventSinkState& sink, const ev::Closed& closed) {
  // Posted, never waited for: the session's thread runs other sessions,
  // and its "closed" must not wait for another copy's lock on the log.
  post_audit(sink.audit, AuditEntry{unix_time_text(), "disconnect", sink.kind, sink.label, closed.bytes_in,
                                    closed.bytes_out, closed.reason});
  if (sink.logs) {
    std::lock_guard lock(sink.logs->mutex);
    sink.logs->map.erase(sink.id);
  }
  if (auto console = sink.host ? sink.host->console() : nullptr) {
    std::lock_guard lock(console->sessions_mutex);
    console->sessions.erase(sink.id);
  }
}

}  // namespace

std::string session_event_payload(std::uint32_t id, const SessionEvent& event) {
  if (auto* d = std::get_if<ev::Data>(&event)) return data_payload(id, d->data);
  return write_json(std::visit(PayloadOf{id}, event));
}

void emit_session_event(const EventSinkState& sink, SessionEvent event) {
  if (auto* d = std::get_if<ev::Data>(&event)) {
    if (d->copies != ev::DataCopies::Page) log_data(sink, d->data);
    if (d->copies == ev::DataCopies::Log) return;
  } else if (auto* c = std::get_if<ev::Closed>(&event)) {
    close_session(sink, *c);
  }
  if (sink.host) sink.host->emit_to(kConsoleWindowLabel, kConsoleEventName, session_event_payload(sink.id, event));
}

EventSink make_event_sink(HostHandle host, std::string kind, std::string label, std::shared_ptr<SessionLogs> logs,
                          std::shared_ptr<const AuditLog> audit, std::uint32_t id) {
  EventSinkState state{std::move(host), std::move(kind), std::move(label), std::move(logs), std::move(audit), id};
  return std::make_shared<const std::function<void(SessionEvent)>>([state = std::move(state)](SessionEvent event) {
    // The boundary between a back end's thread and everything the sink
    // does: errors inside are values that the steps drop themselves, so
    // only an allocation failure lands here, and it is dropped too.
    // Nothing in the sink reports back to the back end.
    try {
      emit_session_event(state, std::move(event));
    } catch (...) {
    }
  });
}

}  // namespace orv
