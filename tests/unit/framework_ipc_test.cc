#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "framework/event_ring.h"
#include "framework/event_wire.h"
#include "framework/ipc.h"

namespace {

using nlohmann::json;

TEST(IpcMessage, ReadsCommandAndArguments) {
  struct Case {
    std::string text;
    std::string command;
    std::string args_dump;  // compact dump: shows key order
  };
  const std::string k = "\"k\":\"K1\"";
  const Case cases[] = {
      {"{" + k + ",\"c\":\"echo\",\"a\":{\"b\":1,\"a\":2}}", "echo", "{\"a\":2,\"b\":1}"},
      // A key the text repeats keeps its last value, at any depth.
      {"{" + k + ",\"c\":\"x\",\"a\":{\"id\":1,\"id\":2,\"o\":{\"q\":1,\"q\":[3]}}}", "x",
       "{\"id\":2,\"o\":{\"q\":[3]}}"},
      {"{" + k + ",\"c\":\"x\"}", "x", "{}"},
      {"{" + k + ",\"c\":\"x\",\"a\":[1,\"two\"]}", "x", "[1,\"two\"]"},
      {"{" + k + ",\"c\":\"x\",\"a\":null}", "x", "null"},
      {"{\"c\":\"console_send\",\"a\":{\"data\":\"\\u00fc\\n\",\"id\":7}," + k + "}", "console_send",
       "{\"data\":\"\xc3\xbc\\n\",\"id\":7}"},
      {"{" + k + ",\"c\":\"\",\"a\":{}}", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = fw::parse_ipc_message(c.text, "K1");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->args.dump(), c.args_dump);
  }
}

TEST(IpcMessage, RefusesForeignOrMalformedMessages) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"k\":\"K2\",\"c\":\"echo\"}", "IPC message without the page's key"},
      {"{\"k\":\"\",\"c\":\"echo\"}", "IPC message without the page's key"},
      {"{\"c\":\"echo\"}", "IPC message without the page's key"},
      {"{\"k\":1,\"c\":\"echo\"}", "IPC message without the page's key"},
      // The last of two keys counts, as for every object.
      {"{\"k\":\"K1\",\"k\":\"K2\",\"c\":\"echo\"}", "IPC message without the page's key"},
      {"{\"k\":\"K1\",\"c\":5}", "IPC message without a command"},
      {"{\"k\":\"K1\"}", "IPC message without a command"},
      {"[\"K1\",\"echo\"]", "malformed IPC message"},
      {"{\"k\":\"K1\",\"c\":\"echo\"", "malformed IPC message"},
      {"", "malformed IPC message"},
      {"{\"k\":\"K1\",\"c\":\"echo\"} x", "malformed IPC message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = fw::parse_ipc_message(c.text, "K1");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), c.error);
  }
}

TEST(IpcReply, CarriesValueOrErrorAsJson) {
  EXPECT_EQ(fw::reply_json(json::parse("{\"b\":[1,null],\"a\":true}")), "{\"ok\":true,\"v\":{\"a\":true,\"b\":[1,null]}}");
  EXPECT_EQ(fw::reply_json(nullptr), "{\"ok\":true,\"v\":null}");
  EXPECT_EQ(fw::reject_json("not allowed from this window"), "{\"ok\":false,\"e\":\"not allowed from this window\"}");
  EXPECT_EQ(fw::reject_json("quote \" and \\ and \n"), "{\"ok\":false,\"e\":\"quote \\\" and \\\\ and \\n\"}");
  // Invalid UTF-8 must not make the reply unsendable.
  EXPECT_EQ(fw::reply_json(std::string("a\xff" "b")), "{\"ok\":true,\"v\":\"a\xef\xbf\xbd" "b\"}");
  EXPECT_EQ(fw::reject_json(std::string("bad \xc3")), "{\"ok\":false,\"e\":\"bad \xef\xbf\xbd\"}");
}

TEST(IpcKey, IsLongAndFresh) {
  auto a = fw::new_ipc_key(), b = fw::new_ipc_key();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  // The key travels into the bridge script as a JSON string literal.
  EXPECT_NE(fw::bridge_script(a).find("var key = \"" + a + "\";"), std::string::npos);
}

TEST(BatchWire, CarriesTheBatchInOrderWithItsTextsAsTheyAre) {
  std::vector<fw::QueuedEvent> batch = {
      {"console://event", "{\"b64\":\"AA==\",\"id\":3,\"type\":\"data\"}"},
      {"x\"]);alert(1);//</script> \u00fc", "\"text\""},
      {"", ""},
      {"console://event", std::string(70000, 'q')},
  };
  std::string bytes(fw::wire::batch_size(batch), '#');
  fw::wire::write_batch(bytes.data(), batch);
  auto read = fw::wire::read_batch(bytes.data(), bytes.size());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ((*read)[i].name, batch[i].first);
    EXPECT_EQ((*read)[i].payload, batch[i].second);
    // Each text ends where the reader hands it to C as it stands.
    EXPECT_EQ((*read)[i].payload.data()[(*read)[i].payload.size()], '\0');
  }
  std::string none(fw::wire::batch_size({}), '#');
  fw::wire::write_batch(none.data(), {});
  EXPECT_EQ(fw::wire::read_batch(none.data(), none.size())->size(), 0u);
}

// Bytes that are not one whole batch are refused rather than read past.
TEST(BatchWire, RefusesWhatIsNotOneBatch) {
  std::vector<fw::QueuedEvent> batch = {{"e", "[1,2]"}, {"f", "{}"}};
  std::string bytes(fw::wire::batch_size(batch), '#');
  fw::wire::write_batch(bytes.data(), batch);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_FALSE(fw::wire::read_batch(bytes.data(), cut)) << "cut at " << cut;
  EXPECT_FALSE(fw::wire::read_batch((bytes + "x").data(), bytes.size() + 1));
  struct Case {
    const char* what;
    std::size_t at;
    char byte;
  };
  for (const Case& c : {Case{"a count beyond the bytes", 0, '\x7f'}, Case{"a name beyond the bytes", 5, '\x7f'},
                        Case{"a name without its NUL", 9, 'x'}, Case{"a payload without its NUL", 19, 'x'}}) {
    std::string bad = bytes;
    bad[c.at] = c.byte;
    EXPECT_FALSE(fw::wire::read_batch(bad.data(), bad.size())) << c.what;
  }
}

// The page's shared memory: a slot per batch until the page gives it back,
// none for a batch larger than a slot, and what the window writes is what a
// second mapping of the descriptor (the web process's) reads.
TEST(EventRing, LendsEachSlotOnceAndSharesWhatIsWritten) {
  fw::EventRing ring;
  EXPECT_FALSE(ring.take(1));  // not made yet
  ASSERT_TRUE(ring.open());
  ASSERT_TRUE(ring.open());  // once
  EXPECT_FALSE(ring.take(fw::EventRing::kSlotBytes + 1));
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < fw::EventRing::kSlots; ++i) {
    auto slot = ring.take(fw::EventRing::kSlotBytes);
    ASSERT_TRUE(slot);
    slots.push_back(*slot);
  }
  EXPECT_FALSE(ring.take(1));
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
  EXPECT_LE(slots.back() + fw::EventRing::kSlotBytes, fw::EventRing::size());

  ring.give_back(slots[3]);
  auto again = ring.take(10);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, slots[3]);
  std::memcpy(ring.at(*again), "batch", 5);
  void* reader = ::mmap(nullptr, fw::EventRing::size(), PROT_READ, MAP_SHARED, ring.fd(), 0);
  ASSERT_NE(reader, MAP_FAILED);
  EXPECT_EQ(std::string_view(static_cast<const char*>(reader) + *again, 5), "batch");
  ::munmap(reader, fw::EventRing::size());
  // Its size is sealed: the reader's mapping can never be cut short.
  EXPECT_NE(::ftruncate(ring.fd(), 4096), 0);
}

TEST(EventChannel, QueuesOnlyWhatThePageListensTo) {
  using P = fw::EventChannel::Push;
  fw::EventChannel ch;
  EXPECT_EQ(ch.push("tick", "1"), P::Dropped);
  ch.listen("tick", 1);
  ch.listen("tick", 2);
  ch.listen("tick", 2);
  EXPECT_EQ(ch.push("tick", "2"), P::QueuedFirst);
  EXPECT_EQ(ch.push("other", "x"), P::Dropped);
  EXPECT_EQ(ch.push("tick", "3"), P::Queued);
  auto first = ch.take();
  EXPECT_EQ(first.events, (std::vector<fw::QueuedEvent>{{"tick", "2"}, {"tick", "3"}}));
  EXPECT_FALSE(first.more);
  // After a flush the next event asks for a new one.
  EXPECT_EQ(ch.push("tick", "4"), P::QueuedFirst);
  EXPECT_FALSE(ch.evaluated(first.id));  // a flush is pending already
  EXPECT_FALSE(ch.evaluated(first.id));
  // One of two listeners going keeps the event; the last one ends it.
  ch.unlisten("tick", 1);
  EXPECT_TRUE(ch.listens("tick"));
  EXPECT_EQ(ch.push("tick", "5"), P::Queued);
  ch.unlisten("tick", 2);
  EXPECT_FALSE(ch.listens("tick"));
  EXPECT_EQ(ch.push("tick", "6"), P::Dropped);
  auto second = ch.take();
  EXPECT_EQ(second.events, (std::vector<fw::QueuedEvent>{{"tick", "4"}, {"tick", "5"}}));
  EXPECT_FALSE(ch.evaluated(second.id));  // nothing more queued
  // After a flush of an idle queue the next event asks for a new one.
  EXPECT_EQ(ch.push("tick", "x"), P::Dropped);
  // A new document: nothing listens and nothing queued is delivered.
  ch.listen("tick", 9);
  EXPECT_EQ(ch.push("tick", "7"), P::QueuedFirst);
  ch.reset();
  EXPECT_FALSE(ch.listens("tick"));
  EXPECT_TRUE(ch.take().events.empty());
}

TEST(EventChannel, ManyThreadsOneFlushPerIdleQueue) {
  using P = fw::EventChannel::Push;
  fw::EventChannel ch;
  ch.listen("e", 1);
  constexpr int kThreads = 4, kEach = 5000;

  // Stands in for the main loop: runs one take() per posted flush.
  std::mutex m;
  std::condition_variable cv;
  int posted = 0, flushed = 0;
  bool stop = false;
  std::vector<fw::QueuedEvent> seen;
  bool empty_flush = false;
  std::thread loop([&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || flushed < posted; });
      if (flushed == posted && stop) return;
      ++flushed;
      lock.unlock();
      auto batch = ch.take();
      // The page has run it; more queued meanwhile asks for one more flush.
      bool more = ch.evaluated(batch.id);
      lock.lock();
      posted += int(more) + int(batch.more);
      if (batch.events.empty()) empty_flush = true;
      seen.insert(seen.end(), batch.events.begin(), batch.events.end());
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (ch.push("e", std::to_string(t) + ":" + std::to_string(i)) == P::QueuedFirst) {
          std::lock_guard lock(m);
          ++posted;
          cv.notify_one();
        }
    });
  for (auto& p : producers) p.join();
  {
    std::lock_guard lock(m);
    stop = true;
    cv.notify_one();
  }
  loop.join();

  EXPECT_FALSE(empty_flush);
  ASSERT_EQ(seen.size(), std::size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [event, payload] : seen) {
    auto colon = payload.find(':');
    int t = std::stoi(payload.substr(0, colon)), i = std::stoi(payload.substr(colon + 1));
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    ++next[t];
  }
  EXPECT_TRUE(ch.take().events.empty());
}

// The backlog is what was queued plus what the page holds unconsumed; the
// pressure callback hears each crossing of the budget, and a page that goes
// away takes its outstanding batches with it.
TEST(EventChannel, BacklogAgainstTheBudget) {
  fw::EventChannel ch(10);
  std::vector<bool> heard;
  ch.on_pressure([&](bool over) { heard.push_back(over); });
  EXPECT_EQ(heard, (std::vector<bool>{false}));  // the state now, at once
  ch.listen("e", 1);
  ch.push("e", "123456");
  auto first = ch.take();
  ch.push("e", "12345");  // 6 outstanding + 5 queued: over
  EXPECT_TRUE(ch.over_budget());
  EXPECT_EQ(ch.backlog(), 11u);
  auto second = ch.take();
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(ch.backlog(), 11u);  // delivered is not consumed
  ch.consumed(first.id);
  EXPECT_EQ(ch.backlog(), 5u);
  ch.consumed(first.id);  // a second report changes nothing
  ch.consumed(12345);     // nor one for a batch that never was
  EXPECT_EQ(ch.backlog(), 5u);
  EXPECT_EQ(heard, (std::vector<bool>{false, true, false}));
  EXPECT_TRUE(second.id != 0 && ch.take().id == 0);  // nothing queued: no batch outstanding

  // A stalled page over budget, then a new document: nothing is held back.
  ch.push("e", "12345678901");
  auto stalled = ch.take();
  EXPECT_TRUE(ch.over_budget());
  ch.reset();
  EXPECT_FALSE(ch.over_budget());
  EXPECT_EQ(ch.backlog(), 0u);
  ch.consumed(stalled.id);  // the old document's late reports
  EXPECT_FALSE(ch.evaluated(stalled.id));
  ch.consumed(second.id);
  EXPECT_EQ(ch.backlog(), 0u);
  // The new document's first event is flushed at once.
  ch.listen("e", 2);
  EXPECT_EQ(ch.push("e", "1"), fw::EventChannel::Push::QueuedFirst);
  EXPECT_EQ(heard, (std::vector<bool>{false, true, false, true, false}));
}

// A batch holds at most kBatchBytes (or one larger event), and no more than
// kMaxEvaluating batches are in the page's hands at once: what comes
// meanwhile waits for an evaluation to end.
TEST(EventChannel, BatchesAreBoundedInSizeAndInNumber) {
  using P = fw::EventChannel::Push;
  fw::EventChannel ch(1u << 30);
  ch.listen("e", 1);
  const std::string quarter(fw::EventChannel::kBatchBytes / 4, 'x');
  for (int i = 0; i < 6; ++i) ch.push("e", quarter);
  ch.push("e", std::string(fw::EventChannel::kBatchBytes * 2, 'y'));
  auto a = ch.take();
  EXPECT_EQ(a.events.size(), 4u);
  EXPECT_TRUE(a.more);
  auto b = ch.take();
  EXPECT_EQ(b.events.size(), 2u);
  EXPECT_TRUE(b.more);
  auto c = ch.take();
  ASSERT_EQ(c.events.size(), 1u);  // larger than a batch: alone
  EXPECT_EQ(c.events[0].second.size(), fw::EventChannel::kBatchBytes * 2);
  EXPECT_FALSE(c.more);

  std::vector<std::uint64_t> running = {a.id, b.id, c.id};
  while (running.size() < fw::EventChannel::kMaxEvaluating) {
    EXPECT_EQ(ch.push("e", "1"), P::QueuedFirst);
    running.push_back(ch.take().id);
  }
  EXPECT_EQ(ch.push("e", "2"), P::Queued);  // the page has its hands full
  EXPECT_EQ(ch.push("e", "3"), P::Queued);
  EXPECT_TRUE(ch.evaluated(running[1]));
  EXPECT_EQ(ch.take().events, (std::vector<fw::QueuedEvent>{{"e", "2"}, {"e", "3"}}));
  EXPECT_FALSE(ch.evaluated(running[1]));
}

}  // namespace
