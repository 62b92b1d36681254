// The pieces every back end shares: the inbox's close signal beside its
// bounded queue, and the one ending of a task or a thread however its body
// ends.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "console-core/session_backend.h"
#include "tests/support/session_events.h"
#include "tests/support/sshd_session.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

// One byte of terminal input as a data command.
CmdData key(char c) { return CmdData{{static_cast<std::uint8_t>(c)}}; }

// With the bounded queue full, data and resize are refused but Close is still accepted and sets
// ending(). take then returns every queued command before the Close, and after finish() every send
// fails, Close included.
TEST(SessionInbox, CloseLandsBesideAFullQueueAndComesAfterWhatWasQueued) {
  auto [inbox, sender] = make_session_inbox();
  for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_TRUE(sender.send(key('k')));
  EXPECT_FALSE(sender.send(key('x')));
  EXPECT_FALSE(sender.send(CmdResize{80, 24}));
  EXPECT_TRUE(sender.send(CmdClose{}));
  EXPECT_TRUE(inbox->ending());
  std::size_t taken = 0;
  while (auto c = inbox->take()) {
    if (std::holds_alternative<CmdClose>(*c)) break;
    ++taken;
  }
  EXPECT_EQ(taken, kCommandQueueCapacity);
  inbox->finish();
  EXPECT_FALSE(sender.send(key('z')));
  EXPECT_FALSE(sender.send(CmdClose{}));
}

TEST(SessionInbox, LastSenderGoneCountsAsClose) {
  auto [inbox, sender] = make_session_inbox(kUnboundedQueue);
  {
    // Moving into the inner scope leaves the outer sender moved-from, so the closing brace
    // destroys the last live sender while the moved-from one still exists.
    SessionSender gone = std::move(sender);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(gone.send(key('k')));  // no bound
  }
  EXPECT_TRUE(inbox->ending());
  int data = 0;
  std::optional<SessionCommand> c;
  while ((c = inbox->take()) && std::holds_alternative<CmdData>(*c)) ++data;
  EXPECT_EQ(data, 1000);
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<CmdClose>(*c));
}

// A threaded back end's wait ends when a Close comes from another thread.
TEST(SessionInbox, WaitForEndsWhenACloseArrives) {
  auto [inbox, sender] = make_session_inbox(kUnboundedQueue);
  // On an empty inbox, wait_for returns nothing once the timeout passes.
  EXPECT_FALSE(inbox->wait_for(10ms));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    sender.send(CmdClose{});
  });
  const auto start = std::chrono::steady_clock::now();
  auto c = inbox->wait_for(10s);
  closer.join();
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<CmdClose>(*c));
  // Ending well under the 10s wait shows the Close ended it, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A task's waker rings once per arm; a wait for a Close alone is not rung
// by data.
TEST(SessionInbox, ArmedWakerRingsOnceForWhatItWaitsFor) {
  auto [inbox, sender] = make_session_inbox();
  std::atomic<int> rings{0};
  // arm(false) is rung by a Close but not by data; arm(true) is rung by data too. arm returns
  // false without arming when a matching command is already queued.
  inbox->set_waker([&] { ++rings; });
  ASSERT_TRUE(inbox->arm(false));
  ASSERT_TRUE(sender.send(key('a')));
  EXPECT_EQ(rings, 0);
  EXPECT_FALSE(inbox->arm(true));  // something is there already
  (void)inbox->take();
  ASSERT_TRUE(inbox->arm(true));
  ASSERT_TRUE(sender.send(key('b')));
  ASSERT_TRUE(sender.send(key('c')));
  // Two sends after one arm ring only once; the waker must be armed again.
  EXPECT_EQ(rings, 1);
  (void)inbox->take();
  (void)inbox->take();
  ASSERT_TRUE(inbox->arm(false));
  ASSERT_TRUE(sender.send(CmdClose{}));
  EXPECT_EQ(rings, 2);
}

// However a body ends, the session reports exactly one Closed, last, and
// its inbox takes nothing more.
TEST(SessionEnding, ExactlyOneClosedWhateverTheBodyDoes) {
  // A body that returns without reporting gets "Connection lost" from the spawner; a body that
  // closes first keeps its own "Disconnected" even when it throws afterwards.
  enum class Body { Returns, Throws, ClosesThenThrows };
  enum class Runs { Task, Thread };
  struct Case {
    const char* name;
    Runs runs;
    Body body;
    const char* reason;
  };
  const Case cases[] = {
      {"task returning without a report", Runs::Task, Body::Returns, "Connection lost"},
      {"task throwing", Runs::Task, Body::Throws, "Connection lost"},
      {"task throwing after its own Closed", Runs::Task, Body::ClosesThenThrows, "Disconnected"},
      {"thread returning without a report", Runs::Thread, Body::Returns, "Connection lost"},
      {"thread throwing", Runs::Thread, Body::Throws, "Connection lost"},
      {"thread throwing after its own Closed", Runs::Thread, Body::ClosesThenThrows, "Disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::EventLog log;
    auto report = std::make_shared<SessionReport>(log.sink());
    auto [inbox, sender] = make_session_inbox();
    auto act = [report, body = c.body] {
      (*report)(ev::Status{"working"});
      if (body == Body::ClosesThenThrows) report->close("Disconnected");
      (*report)(ev::Data{{1, 2, 3}});  // dropped once closed
      if (body != Body::Returns) throw std::runtime_error("out of memory");
    };
    if (c.runs == Runs::Task) {
      // Wraps the same body in an asio coroutine so the task path runs it on session_executor().
      auto task = [](std::function<void()> f) -> asio::awaitable<void> {
        f();
        co_return;
      };
      spawn_session_task(session_executor(), report, inbox, task(act));
    } else {
      spawn_session_thread(report, inbox, act);
    }
    auto closed = log.wait_closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, c.reason);
    // Once the session ends, its inbox refuses even Close; the send is retried until the inbox is
    // finished.
    EXPECT_TRUE(test::eventually([&] { return !sender.send(CmdClose{}); }));
    auto events = log.events();
    EXPECT_EQ(log.count_if([](const SessionEvent& e) { return std::holds_alternative<ev::Closed>(e); }), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Closed>(events.back()));
  }
}

}  // namespace
}  // namespace orv
