/*
 * Records a session's reports in one mutex-guarded list shared by every sink it hands out, and
 * lets tests block until that list satisfies a predicate. Each push wakes all waiters.
 */
#include "tests/support/session_events.h"

namespace orv::test {

EventSink EventLog::sink() {
  // The sink captures the shared state rather than this, so it stays valid if the session outlives
  // the log.
  auto st = state_;
  return std::make_shared<const std::function<void(SessionEvent)>>([st](SessionEvent e) {
    std::lock_guard lock(st->mu);
    st->events.push_back(std::move(e));
    st->cv.notify_all();
  });
}

EventLog::Events EventLog::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

bool EventLog::wait_for(const std::function<bool(const Events&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The predicate runs under the lock on every wakeup, and its last result is returned.
  return state_->cv.wait_for(lock, limit, [&] { return pred(state_->events); });
}

std::string joined_data(const EventLog::Events& events) {
  std::string out;
  for (const auto& e : events)
    if (auto* d = std::get_if<ev::Data>(&e)) out.append(d->data.begin(), d->data.end());
  return out;
}

bool EventLog::wait_for_data(std::string_view needle, std::chrono::milliseconds limit) const {
  return wait_for([&](const Events& ev) { return joined_data(ev).find(needle) != std::string::npos; }, limit);
}

std::optional<ev::Closed> EventLog::wait_closed(std::chrono::milliseconds limit) const {
  std::optional<ev::Closed> closed;
  wait_for(
      [&](const Events& ev) {
        // Keeps the first Closed report and ignores any later ones.
        for (const auto& e : ev)
          if (auto* c = std::get_if<ev::Closed>(&e)) {
            closed = *c;
            return true;
          }
        return false;
      },
      limit);
  return closed;
}

std::string EventLog::data_text() const { return joined_data(events()); }

std::size_t EventLog::count_if(const std::function<bool(const SessionEvent&)>& pred) const {
  // pred runs under the lock, so calling back into this log from it would block forever.
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& e : state_->events) n += pred(e) ? 1 : 0;
  return n;
}

}  // namespace orv::test
