// Dispatch of command calls: name matching, argument reading, the window
// check and the reply, over a small table of test commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "src/console/command_surface.h"
#include "src/console/console_state.h"

namespace orv {
namespace {

class NullHost final : public ConsoleHost {
 public:
  std::shared_ptr<Console> console() const override { return console_; }
  void emit_to(std::string_view, std::string_view, std::string) const override {}
  Result<void> open_with_system(std::string_view) const override { return {}; }
  std::shared_ptr<Console> console_ = std::make_shared<Console>();
};

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  nlohmann::json value;
  std::string error;
  std::thread::id thread;

  Reply reply() {
    return Reply{[this](nlohmann::json v) { finish(true, std::move(v), {}); },
                 [this](std::string e) { finish(false, nullptr, std::move(e)); }, {}};
  }
  void finish(bool good, nlohmann::json v, std::string e) {
    std::lock_guard lock(mu);
    ok = good;
    value = std::move(v);
    error = std::move(e);
    thread = std::this_thread::get_id();
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
  }
};

std::atomic<int> g_bodies_entered{0};

// Reads id (u32), port (u16) and data (text) in that order, then enters.
void echo_body(CommandContext& c) {
  auto id = c.u32("id");
  if (!id) return;
  auto port = c.u16("port");
  if (!port) return;
  auto data = c.text("data");
  if (!data) return;
  auto console = c.enter();
  if (!console) return;
  ++g_bodies_entered;
  c.resolve({{"data", *data}, {"id", *id}, {"port", *port}});
}

const CommandEntry kTable[] = {
    {"console_send", Runs::inline_call, echo_body},
    {"console_connect", Runs::task, echo_body},
    {"console_forget_all", Runs::store_lane, echo_body, Store::credential_index},
};

struct Call {
  std::string name;
  std::optional<std::string> window;
  const char* args;
  std::string origin = std::string(kProgramOrigin);
};

bool dispatch(const Call& call, Outcome& out) {
  CommandCall cc{call.name, call.window, call.origin, nlohmann::json::parse(call.args), out.reply()};
  return dispatch_command(kTable, std::make_shared<NullHost>(), std::move(cc));
}

TEST(CommandSurface, NamesMatchExactlyByteForByte) {
  for (const char* name : {"Console_send", "console_send ", "console_sen", "console_", "", "console_sendx",
                           "console_send\n", "console_ports_and_more_and_more"}) {
    SCOPED_TRACE(name);
    Outcome out;
    EXPECT_FALSE(dispatch({name, "console", R"({"id":1,"port":2,"data":"x"})"}, out));
    EXPECT_FALSE(out.done);
  }
  Outcome out;
  EXPECT_TRUE(dispatch({"console_send", "console", R"({"id":1,"port":2,"data":"x"})"}, out));
  ASSERT_TRUE(out.done);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value.dump(), R"({"data":"x","id":1,"port":2})");
}

TEST(CommandSurface, ArgumentsThenWindowCheck) {
  struct Case {
    std::optional<std::string> window;
    const char* args;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {"console", R"({"id":1,"port":22,"data":"ls"})", true, ""},
      {"console", R"({"port":22,"data":"ls","id":1,"extra":[1]})", true, ""},
      {"main", R"({"id":1,"port":22,"data":"ls"})", false, "not allowed from this window"},
      {"Console", R"({"id":1,"port":22,"data":"ls"})", false, "not allowed from this window"},
      {"console ", R"({"id":1,"port":22,"data":"ls"})", false, "not allowed from this window"},
      // Argument errors win over the window check, whatever the window.
      {"main", R"({"id":1,"port":22})", false,
       "invalid args `data` for command `console_send`: command console_send missing required key data"},
      {"main", R"({})", false,
       "invalid args `id` for command `console_send`: command console_send missing required key id"},
      {"console", R"({"id":"1","port":22,"data":"x"})", false,
       "invalid args `id` for command `console_send`: invalid type: string \"1\", expected u32"},
      {"console", R"({"id":-1,"port":22,"data":"x"})", false,
       "invalid args `id` for command `console_send`: invalid value: integer `-1`, expected u32"},
      {"console", R"({"id":4294967296,"port":22,"data":"x"})", false,
       "invalid args `id` for command `console_send`: invalid value: integer `4294967296`, expected u32"},
      {"console", R"({"id":1.0,"port":22,"data":"x"})", false,
       "invalid args `id` for command `console_send`: invalid type: floating point `1.0`, expected u32"},
      {"console", R"({"id":1,"port":65536,"data":"x"})", false,
       "invalid args `port` for command `console_send`: invalid value: integer `65536`, expected u16"},
      {"console", R"({"id":1,"port":22,"data":null})", false,
       "invalid args `data` for command `console_send`: invalid type: null, expected a string"},
      // The first failing argument in reading order is the one reported.
      {"console", R"({"data":5,"port":"x","id":true})", false,
       "invalid args `id` for command `console_send`: invalid type: boolean `true`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    int entered = g_bodies_entered;
    Outcome out;
    ASSERT_TRUE(dispatch({"console_send", c.window, c.args}, out));
    ASSERT_TRUE(out.done);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(g_bodies_entered - entered, c.ok ? 1 : 0);
  }
}

TEST(CommandSurface, OnlyTheProgramsOwnPagesInTheConsoleWindowPass) {
  struct Case {
    const char* window;
    const char* origin;
    bool ok;
  };
  const Case cases[] = {
      {"console", "app://localhost", true},
      {"main", "app://localhost", false},
      // Another page that the console window may show: a local server's
      // on any port and scheme, the maker's, or one without an origin.
      {"console", "http://localhost", false},
      {"console", "http://localhost:8000", false},
      {"console", "https://localhost", false},
      {"console", "http://127.0.0.1:8000", false},
      {"console", "https://kelvo.example", false},
      {"console", "null", false},
      {"console", "", false},
      // Byte for byte, like the label.
      {"console", "app://localhost:1234", false},
      {"console", "app://localhost/", false},
      {"console", "APP://localhost", false},
      {"console", "app://localhost ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.origin);
    EXPECT_EQ(static_cast<bool>(require_console_window(c.window, c.origin)), c.ok);
    for (const char* name : {"console_send", "console_connect", "console_forget_all"}) {
      int entered = g_bodies_entered;
      Outcome out;
      ASSERT_TRUE(dispatch({name, c.window, R"({"id":1,"port":22,"data":"ls"})", c.origin}, out));
      ASSERT_TRUE(out.wait());
      EXPECT_EQ(out.ok, c.ok);
      EXPECT_EQ(out.error, c.ok ? "" : "not allowed from this window");
      EXPECT_EQ(g_bodies_entered - entered, c.ok ? 1 : 0);
    }
  }
  // Argument errors still come first, whatever the page's origin.
  Outcome out;
  ASSERT_TRUE(dispatch({"console_send", "console", R"({"id":1})", "http://localhost:8000"}, out));
  EXPECT_EQ(out.error, "invalid args `port` for command `console_send`: command console_send missing required key port");
}

TEST(CommandSurface, CallerWithoutAWindowIsRefused) {
  Outcome out;
  ASSERT_TRUE(dispatch({"console_send", std::nullopt, R"({"id":1,"port":22,"data":"x"})"}, out));
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, kNoWindow);
}

TEST(CommandSurface, TaskCommandsReplyLaterFromTheRuntime) {
  Outcome out;
  ASSERT_TRUE(dispatch({"console_connect", "console", R"({"id":7,"port":1,"data":"d"})"}, out));
  ASSERT_TRUE(out.wait());
  EXPECT_TRUE(out.ok);
  EXPECT_NE(out.thread, std::this_thread::get_id());
  EXPECT_EQ(out.value["id"], 7);
}

// What the store commands' bodies did, in order: +id when one began, -id
// when it ended.
std::mutex g_queue_mu;
std::condition_variable g_queue_cv;
std::vector<int> g_queue_steps;
bool g_queue_released = false;

void queued_body(CommandContext& c) {
  auto id = c.u32("id");
  if (!id) return;
  if (!c.enter()) return;
  {
    std::lock_guard lock(g_queue_mu);
    g_queue_steps.push_back(static_cast<int>(*id));
  }
  // The first one waits until the test lets it go (at most 5 s), as a
  // body waiting for a store's lock does.
  if (*id == 1) {
    std::unique_lock lock(g_queue_mu);
    g_queue_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_queue_released; });
  }
  {
    std::lock_guard lock(g_queue_mu);
    g_queue_steps.push_back(-static_cast<int>(*id));
  }
  c.resolve(*id);
}

// Store commands leave the calling thread at once, and the commands of one
// store run one at a time in the order of their calls, as inline commands
// would.
TEST(CommandSurface, StoreCommandsRunOffTheCallersThreadOneAtATimeInOrder) {
  const CommandEntry table[] = {
      {"console_profile_save", Runs::store_lane, queued_body, Store::profiles},
      {"console_log_stop", Runs::store_lane, queued_body, Store::profiles},
  };
  Outcome outs[4];
  for (int i = 0; i < 4; ++i) {
    CommandCall cc{i % 2 ? "console_log_stop" : "console_profile_save", "console", std::string(kProgramOrigin),
                   {{"id", i + 1}}, outs[i].reply()};
    ASSERT_TRUE(dispatch_command(table, std::make_shared<NullHost>(), std::move(cc)));
  }
  {
    // Every call came back while the first body still waits.
    std::lock_guard lock(g_queue_mu);
    EXPECT_EQ(std::count(g_queue_steps.begin(), g_queue_steps.end(), -1), 0);
    g_queue_released = true;
  }
  g_queue_cv.notify_all();
  for (auto& out : outs) {
    ASSERT_TRUE(out.wait());
    EXPECT_TRUE(out.ok) << out.error;
    EXPECT_NE(out.thread, std::this_thread::get_id());
  }
  std::lock_guard lock(g_queue_mu);
  EXPECT_EQ(g_queue_steps, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4}));
}

// A profile command held in its lane, as one waiting for a stopped copy's
// lock on profiles.json is, until the test lets it go (at most 20 s).
std::mutex g_held_mu;
std::condition_variable g_held_cv;
bool g_held_released = false;
int g_held_ended = 0;

void held_body(CommandContext& c) {
  if (!c.enter()) return;
  {
    std::unique_lock lock(g_held_mu);
    g_held_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_held_released; });
    ++g_held_ended;
  }
  c.resolve(nullptr);
}

void quick_body(CommandContext& c) {
  if (!c.enter()) return;
  c.resolve(nullptr);
}

// A wait in one store's lane holds up the commands of that store only,
// and a store's lane queues a bounded number of commands: one more is
// refused at once with the busy text, and nothing queued before it is lost.
TEST(CommandSurface, AStoresLaneHoldsUpOnlyThatStoreAndIsBounded) {
  const CommandEntry table[] = {
      {"console_profile_save", Runs::store_lane, held_body, Store::profiles},
      {"console_profile_delete", Runs::store_lane, quick_body, Store::profiles},
      {"console_log_start", Runs::store_lane, quick_body, Store::session_logs},
      {"console_forget_all", Runs::store_lane, quick_body, Store::credential_index},
      {"console_known_host_remove", Runs::store_lane, quick_body, Store::known_hosts},
  };
  auto host = std::make_shared<NullHost>();
  auto call = [&](const char* name, Outcome& out) {
    ASSERT_TRUE(dispatch_command(table, host, CommandCall{name, "console", std::string(kProgramOrigin),
                                                           nlohmann::json::object(), out.reply()}));
  };
  Outcome held;
  call("console_profile_save", held);
  std::vector<Outcome> behind(kStoreLaneCapacity - 1);
  for (auto& out : behind) call("console_profile_delete", out);
  Outcome refused;
  call("console_profile_delete", refused);
  ASSERT_TRUE(refused.wait());
  EXPECT_EQ(refused.error, kStoreBusy);

  Outcome others[3];
  call("console_log_start", others[0]);
  call("console_forget_all", others[1]);
  call("console_known_host_remove", others[2]);
  for (auto& out : others) {
    ASSERT_TRUE(out.wait());
    EXPECT_TRUE(out.ok) << out.error;
  }
  {
    std::lock_guard lock(g_held_mu);
    EXPECT_EQ(g_held_ended, 0) << "the other stores waited for the held profile command";
    g_held_released = true;
  }
  g_held_cv.notify_all();
  ASSERT_TRUE(held.wait());
  for (auto& out : behind) {
    ASSERT_TRUE(out.wait());
    EXPECT_TRUE(out.ok) << out.error;
  }
}

TEST(UnixTimeText, WholeSecondsAndNothingBefore1970) {
  using namespace std::chrono;
  const std::pair<system_clock::duration, const char*> cases[] = {
      {seconds(0), "0"},
      {-seconds(1), ""},
      {-milliseconds(1), ""},
      {milliseconds(1999), "1"},
      {seconds(1765000000), "1765000000"},
  };
  for (const auto& [since_epoch, text] : cases)
    EXPECT_EQ(unix_time_text_at(system_clock::time_point(since_epoch)), text);
  EXPECT_FALSE(unix_time_text().empty());
}

}  // namespace
}  // namespace orv
