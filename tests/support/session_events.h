// A sink that records every report of a session, for tests that run a
// back end against a real or scripted peer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "console-core/session_types.h"

namespace orv::test {

class EventLog {
 public:
  using Events = std::vector<SessionEvent>;

  EventSink sink();
  Events events() const;
  // Waits until `pred` holds for the events so far; false after `limit`.
  bool wait_for(const std::function<bool(const Events&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for_data(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  std::optional<ev::Closed> wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Every Data report joined.
  std::string data_text() const;
  std::size_t count_if(const std::function<bool(const SessionEvent&)>& pred) const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    Events events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string joined_data(const EventLog::Events& events);

}  // namespace orv::test
