/*
 * Tests the audit log's line form, written by audit_entry_to_json and read back by
 * parse_audit_line, the whole-file reader that skips damaged lines, and append_audit, which cuts
 * long fields and trims the file to its cap, alone, from threads and from processes. Each test
 * works in its own StoreDir and compares bytes, so the writer's field order and escaping are part
 * of what is checked. Later tests cover post_audit, which queues entries while another holder
 * keeps the file's lock, and reading the newest entries from the end.
 */
#include "console-core/audit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <map>
#include <thread>

#include "tests/support/stores_files.h"

namespace orv {
namespace {

using test::read_bytes;
using test::StoreDir;
using test::write_bytes;

// The remaining three members start empty, so each test sets only the optional fields it checks.
AuditEntry entry(std::string at, std::string action = "connect", std::string kind = "ssh",
                 std::string target = "10.0.0.1:22") {
  return AuditEntry{std::move(at), std::move(action), std::move(kind), std::move(target), {}, {}, {}};
}

// A minimal valid line whose at field carries i, so surviving lines can be told apart by number.
std::string line_of(int i) { return R"({"at":")" + std::to_string(i) + R"(","action":"a","kind":"k","target":"t"})"; }

// Splits on LF only, keeping any CR, and adds nothing for the empty rest after a final LF:
// "a\nb\n" gives two lines, "a\n\nb" gives three.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

TEST(AuditLine, Writing) {
  AuditEntry full = entry("1700000000", "disconnect", "ssh", "h:22");
  full.bytes_in = 0;
  // The largest uint64 value, so counts must be written as full 64-bit integers.
  full.bytes_out = 18446744073709551615ull;
  // The quotes and the newline must come out escaped.
  full.note = "closed \"by peer\"\n";
  // Only bytes_out is set: the line carries that count and leaves the unset one out.
  AuditEntry counts_only = entry("", "x", "serial", "COM3");
  counts_only.bytes_out = 5;
  AuditEntry forget = entry("1700000000", "forget_all", "credentials", "");
  forget.note = "3 saved credentials removed from Windows Credential Manager";
  struct Case {
    AuditEntry e;
    std::string json;
  };
  const Case cases[] = {
      {entry("1700000000", "logging_on", "log", "10.0.0.1:22"),
       R"({"at":"1700000000","action":"logging_on","kind":"log","target":"10.0.0.1:22"})"},
      {forget,
       R"({"at":"1700000000","action":"forget_all","kind":"credentials","target":"","note":"3 saved credentials removed from Windows Credential Manager"})"},
      {full,
       R"({"at":"1700000000","action":"disconnect","kind":"ssh","target":"h:22","bytes_in":0,"bytes_out":18446744073709551615,"note":"closed \"by peer\"\n"})"},
      {counts_only, R"({"at":"","action":"x","kind":"serial","target":"COM3","bytes_out":5})"},
  };
  // Each case runs both ways: the entry writes exactly this JSON, and the JSON reads back to the
  // same entry.
  for (const auto& c : cases) {
    EXPECT_EQ(audit_entry_to_json(c.e), c.json);
    EXPECT_EQ(parse_audit_line(c.json), c.e) << c.json;
  }
}

TEST(AuditLine, ReadRules) {
  AuditEntry base = entry("1", "a", "k", "t");
  AuditEntry with_counts = base;
  with_counts.bytes_in = 18446744073709551615ull;
  with_counts.bytes_out = 0;
  AuditEntry with_note = base;
  with_note.note = "";
  struct Case {
    std::string line;
    std::optional<AuditEntry> read;
  };
  // Accepted: whitespace around the object, any key order, unknown keys of any shape, null
  // optional fields and an empty note. Rejected: nothing or not an object, a missing or mistyped
  // required field, counts that are negative, fractional, above 64 bits or quoted, a note that is
  // not a string, repeated keys, text after the object and a byte order mark.
  const Case cases[] = {
      {R"({"at":"1","action":"a","kind":"k","target":"t"})", base},
      {R"( 	{"target":"t","kind":"k","action":"a","at":"1"}  )", base},
      {R"({"at":"1","action":"a","kind":"k","target":"t","note":null,"extra":1})", base},
      {R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":null,"bytes_out":null})", base},
      {R"({"at":"1","action":"a","kind":"k","target":"t","x":{"at":5,"y":[{"z":null}]},"w":[1,"a"]})", base},
      {R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":18446744073709551615,"bytes_out":0})",
       with_counts},
      {R"({"at":"1","action":"a","kind":"k","target":"t","note":""})", with_note},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"("at")", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k"})", std::nullopt},
      {R"({"at":1,"action":"a","kind":"k","target":"t"})", std::nullopt},
      {R"({"at":null,"action":"a","kind":"k","target":"t"})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":["t"]})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":-1})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":1.0})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":18446744073709551616})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","bytes_out":"5"})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","note":5})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","note":{}})", std::nullopt},
      // A key given twice, known or not, spoils the line.
      {R"({"at":"1","at":"1","action":"a","kind":"k","target":"t"})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t","x":1,"x":1})", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t"} x)", std::nullopt},
      {R"({"at":"1","action":"a","kind":"k","target":"t"}{})", std::nullopt},
      {"\xEF\xBB\xBF" R"({"at":"1","action":"a","kind":"k","target":"t"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_audit_line(c.line), c.read) << c.line;
}

TEST(AuditFile, ReadSkipsOnlyBadLines) {
  StoreDir dir;
  const auto path = dir / "audit.jsonl";
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ats;
  };
  // A damaged or blank line loses only itself, but a single byte that is not valid UTF-8 anywhere
  // makes the whole file read as nothing.
  const Case cases[] = {
      {"LF lines", line_of(1) + "\n" + line_of(2) + "\n", {"1", "2"}},
      {"last line without LF", line_of(1) + "\n" + line_of(2), {"1", "2"}},
      {"CR LF like LF", line_of(1) + "\r\n" + line_of(2) + "\r\n", {"1", "2"}},
      {"bad lines skipped", line_of(1) + "\n\ngarbage\n{\"at\":\"x\"}\n" + line_of(2) + "\n", {"1", "2"}},
      {"byte order mark spoils the first line", "\xEF\xBB\xBF" + line_of(1) + "\n" + line_of(2) + "\n", {"2"}},
      {"not UTF-8 as a whole", line_of(1) + "\n\xff\n" + line_of(2) + "\n", {}},
      {"empty", "", {}},
  };
  // Each case rewrites the file, then checks which entries were read and that reading left the
  // bytes untouched.
  for (const auto& c : cases) {
    write_bytes(path, c.text);
    std::vector<std::string> ats;
    for (const auto& e : read_audit(path)) ats.push_back(e.at);
    EXPECT_EQ(ats, c.ats) << c.name;
    EXPECT_EQ(read_bytes(path), c.text) << c.name << ": the reader changed the file";
  }
  EXPECT_TRUE(read_audit(dir / "missing.jsonl").empty());
  // A missing file and a folder both read as no entries rather than as an error.
  EXPECT_TRUE(read_audit(dir.path()).empty());
}

TEST(AuditAppend, CutsNoteAndTargetByCharacters) {
  StoreDir dir;
  // A cap of 2000 is far above the five appends, so no trim interferes.
  const AuditLog log{dir / "audit.jsonl", 2000};
  std::string key4;  // 200 characters of four bytes each
  for (int i = 0; i < 200; ++i) key4 += "\xf0\x9f\x94\x91";
  struct Case {
    std::string target;
    std::optional<std::string> note;
    std::string kept_target;
    std::optional<std::string> kept_note;
  };
  // Targets keep at most 200 characters and notes 120, counted in characters, not bytes: 200
  // four-byte characters stay whole, and a note that opens with a two-byte character keeps it plus
  // 119 more.
  const Case cases[] = {
      {std::string(200, 't'), std::string(120, 'n'), std::string(200, 't'), std::string(120, 'n')},
      {std::string(201, 't'), std::string(121, 'n'), std::string(200, 't'), std::string(120, 'n')},
      {key4, std::nullopt, key4, std::nullopt},
      {key4 + "x", "\xc3\xa9" + std::string(120, 'n'), key4, "\xc3\xa9" + std::string(119, 'n')},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    AuditEntry e = entry("1", "a", "k", c.target);
    e.note = c.note;
    ASSERT_TRUE(append_audit(log, e));
    const auto all = read_audit(log.path);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().target, c.kept_target);
    EXPECT_EQ(all.back().note, c.kept_note);
  }
  // Every append is kept: five cases, five entries.
  EXPECT_EQ(read_audit(log.path).size(), std::size(cases));
}

TEST(AuditAppend, TrimKeepsTheNewestReadableEntries) {
  struct Case {
    std::string name;
    int readable;
    int unreadable;
    bool rewritten;
  };
  const Case cases[] = {
      {"at the cap", 2000, 0, true},
      {"at the cap with bad lines", 2000, 10, true},
      {"below the cap with bad lines", 1999, 10, false},
  };
  for (const auto& c : cases) {
    StoreDir dir;
    const AuditLog log{dir / "audit.jsonl", 2000};
    std::string text;
    int bad = 0;
    for (int i = 1; i <= c.readable; ++i) {
      text += line_of(i) + "\n";
      // A broken line follows every 150th entry until enough are made: ten need entries up to
      // 1500.
      if (i % 150 == 0 && bad < c.unreadable) {
        text += "{\"broken\n";
        ++bad;
      }
    }
    ASSERT_EQ(bad, c.unreadable);
    write_bytes(log.path, text);

    // Broken lines do not count toward the cap. At the cap, 2000 old plus the new one is 2001, so
    // entry 1 goes and the rewrite drops the broken lines; 1999 readable plus the new one only
    // reach 2000, so the old bytes stay and the entry is appended.
    ASSERT_TRUE(append_audit(log, entry("new")));
    const auto lines = lines_of(read_bytes(log.path));
    if (c.rewritten) {
      ASSERT_EQ(lines.size(), 2000u) << c.name;
      EXPECT_EQ(lines.front(), line_of(2)) << c.name;  // the oldest is gone
      for (const auto& l : lines) EXPECT_TRUE(parse_audit_line(l)) << c.name << ": " << l;
    } else {
      EXPECT_EQ(lines.size(), static_cast<std::size_t>(c.readable + c.unreadable + 1)) << c.name;
      EXPECT_EQ(read_bytes(log.path).substr(0, text.size()), text) << c.name;
    }
    EXPECT_EQ(lines.back(), audit_entry_to_json(entry("new"))) << c.name;
    // The file always ends with LF, rewritten or not.
    EXPECT_EQ(read_bytes(log.path).back(), '\n');
  }
}

TEST(AuditAppend, TrimRewritesEntriesInTheWritersForm) {
  StoreDir dir;
  const AuditLog log{dir / "audit.jsonl", 2};
  write_bytes(log.path, line_of(1) + "\n" + R"({"at":"2","action":"a","kind":"k","target":"t","note":null,"extra":1})" +
                            "\r\n");
  // Cap 2 drops entry 1; the kept line loses its null note and unknown key, and its CR LF becomes
  // LF.
  ASSERT_TRUE(append_audit(log, entry("3")));
  EXPECT_EQ(read_bytes(log.path),
            R"({"at":"2","action":"a","kind":"k","target":"t"})" "\n" + audit_entry_to_json(entry("3")) + "\n");
  // The rewrite leaves no temporary file next to the log.
  EXPECT_EQ(test::folder_listing(dir.path()), "audit.jsonl");
}

// Appends keep track of what they wrote; a change made by anyone else in
// between must still be seen by the next append.
TEST(AuditAppend, SeesChangesMadeBetweenAppends) {
  StoreDir dir;
  const AuditLog log{dir / "audit.jsonl", 3};
  // Four appends at cap 3 leave entries 2 to 4, the state the appender last wrote.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(append_audit(log, entry(std::to_string(i))));
  const std::string ours = read_bytes(log.path);
  ASSERT_EQ(lines_of(ours).size(), 3u);

  struct Case {
    std::string name;
    std::string file;      // written by someone else before the append
    std::string expected;  // the file after the append of entry "new"
  };
  const std::string added = audit_entry_to_json(entry("new")) + "\n";
  const Case cases[] = {
      {"rewritten with other lines",
       line_of(7) + "\n" + line_of(8) + "\n" + line_of(9) + "\n",
       line_of(8) + "\n" + line_of(9) + "\n" + added},
      {"emptied", "", added},
      // A last line without its line feed gets one before the appended
      // entry: a whole entry there still counts, and a torn one stays
      // apart without taking the new entry with it.
      {"last line without its line feed", line_of(7) + "\n" + line_of(8) + "\n" + line_of(9),
       line_of(8) + "\n" + line_of(9) + "\n" + added},
      {"last line torn", line_of(7) + "\n" + R"({"at":"8","act)",
       line_of(7) + "\n" + R"({"at":"8","act)" + "\n" + added},
      {"grown by a line", ours + line_of(5) + "\n",
       lines_of(ours)[2] + "\n" + line_of(5) + "\n" + added},
  };
  // Each append goes by the file as it is now: 7, 8 and 9 plus the new entry pass cap 3, so 7
  // goes; a torn line does not count, so 7 stays; ours grown by entry 5 keeps ours' newest line, 5
  // and the new one.
  for (const auto& c : cases) {
    write_bytes(log.path, c.file);
    ASSERT_TRUE(append_audit(log, entry("new")));
    EXPECT_EQ(read_bytes(log.path), c.expected) << c.name;
  }
  // A deleted file is made again holding just the new entry.
  std::filesystem::remove(log.path);
  ASSERT_TRUE(append_audit(log, entry("new")));
  EXPECT_EQ(read_bytes(log.path), added);
}

TEST(AuditAppend, CreatesTheFolderAndReportsABlockedOne) {
  StoreDir dir;
  // The console folder does not exist yet; the append creates it.
  const AuditLog log{dir / "console" / "audit.jsonl", 2000};
  ASSERT_TRUE(append_audit(log, entry("1")));
  EXPECT_EQ(read_bytes(log.path), audit_entry_to_json(entry("1")) + "\n");

  write_bytes(dir / "blocked", "x");
  // A regular file where a folder must be makes the append fail with the system's error text, and
  // that file keeps its byte.
  const auto r = append_audit(AuditLog{dir / "blocked" / "audit.jsonl", 2000}, entry("1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  EXPECT_EQ(read_bytes(dir / "blocked"), "x");
}

TEST(AuditAppend, NotUtf8FileIsNeverTrimmed) {
  StoreDir dir;
  // Cap 1 would trim two readable entries, but a file with invalid UTF-8 is only appended to, so
  // no line is lost.
  const AuditLog log{dir / "audit.jsonl", 1};
  const std::string text = line_of(1) + "\n\xff\n" + line_of(2) + "\n";
  write_bytes(log.path, text);
  ASSERT_TRUE(append_audit(log, entry("3")));
  EXPECT_EQ(read_bytes(log.path), text + audit_entry_to_json(entry("3")) + "\n");
}

// Appends from many threads, with trims running all the time: every line
// stays whole, and trims drop only the oldest entries. Each thread's
// entries carry its own sequence numbers, so a lost line shows as a gap or
// a missing newest entry of its thread.
TEST(AuditAppend, ConcurrentAppendsNeverInterleaveOrLoseLines) {
  // 8 threads of 150 appends make 1200; cap 25 forces a trim on nearly every append, cap 100000
  // none.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  struct Case {
    std::size_t cap;
  };
  for (const Case c : {Case{25}, Case{100000}}) {
    StoreDir dir;
    const AuditLog log{dir / "audit.jsonl", c.cap};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          // A 180-character target of the thread's letter, the thread number as the note and the
          // sequence number in bytes_in let each line be checked whole and traced to its thread.
          AuditEntry e = entry(std::to_string(i), "data", "ssh", std::string(180, static_cast<char>('a' + t)));
          e.note = std::to_string(t);
          e.bytes_in = static_cast<std::uint64_t>(i);
          EXPECT_TRUE(append_audit(log, std::move(e)));
        }
      });
    }
    for (auto& th : threads) th.join();

    const std::string text = read_bytes(log.path);
    const auto lines = lines_of(text);
    // Cap 25 keeps 25 lines, cap 100000 keeps all 1200.
    const std::size_t expected = std::min<std::size_t>(c.cap, kThreads * kPerThread);
    ASSERT_EQ(lines.size(), expected) << "cap " << c.cap;
    std::map<int, std::vector<std::uint64_t>> seqs;
    for (const auto& l : lines) {
      const auto e = parse_audit_line(l);
      ASSERT_TRUE(e) << "damaged line: " << l;
      ASSERT_EQ(e->target, std::string(180, static_cast<char>('a' + std::stoi(*e->note))));
      seqs[std::stoi(*e->note)].push_back(*e->bytes_in);
    }
    for (const auto& [t, s] : seqs) {
      // Each thread's kept entries are its newest ones, in order, no gaps.
      for (std::size_t i = 0; i < s.size(); ++i) {
        // A thread with k kept entries must hold 150 - k to 149: three kept means 147, 148 and
        // 149.
        ASSERT_EQ(s[i], kPerThread - s.size() + i) << "thread " << t << " cap " << c.cap;
      }
    }
    // Only without trims must all eight threads appear; at cap 25 a thread may be trimmed out
    // entirely.
    if (c.cap > kThreads * kPerThread) {
      EXPECT_EQ(seqs.size(), static_cast<std::size_t>(kThreads));
    }
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Two processes appending to one log at its cap: each append and its trim
// are one step for both, so the file ends with exactly the newest 2000
// entries of all that were written, none lost and none kept too long.
TEST(AuditAppend, TwoProcessesAtTheCapLoseNothing) {
  StoreDir dir;
  const AuditLog log{dir / "audit.jsonl", 2000};
  constexpr int kOld = 1900;
  constexpr int kEach = 400;
  std::string text;
  // 1900 old entries leave room for 100; the 800 new appends then push out 700 old ones.
  for (int i = 0; i < kOld; ++i) text += audit_entry_to_json(entry(std::to_string(i), "old")) + "\n";
  write_bytes(log.path, text);

  int go[2];
  // Both children block reading this pipe; when every write end is closed, the read returns end of
  // file in both at once.
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const char* who : {"A", "B"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child closes its own copy of the write end, since its read could not see end of file
    // while that copy is open.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // both start together
      int failed = 0;
      // The process name goes in the kind field so each process's entries can be picked out later.
      for (int i = 0; i < kEach; ++i)
        if (!append_audit(log, entry(std::to_string(i), "new", who))) ++failed;
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases both
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const auto entries = read_audit(log.path);
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(lines_of(read_bytes(log.path)).size(), 2000u);
  std::map<std::string, std::vector<int>> news;
  std::vector<int> olds;
  for (const auto& e : entries) {
    if (e.action == "old")
      olds.push_back(std::stoi(e.at));
    else
      news[e.kind].push_back(std::stoi(e.at));
  }
  // Every new entry of both, each process's in its own order.
  for (const char* who : {"A", "B"}) {
    // All 400 of each process stay, in the order that process wrote them.
    ASSERT_EQ(news[who].size(), static_cast<std::size_t>(kEach)) << who;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(news[who][i], i) << who;
  }
  // And of the old ones exactly the newest that still fit, in order.
  ASSERT_EQ(olds.size(), 2000u - 2 * kEach);
  // 1200 old entries survive, numbered 700 to 1899.
  for (std::size_t i = 0; i < olds.size(); ++i) EXPECT_EQ(olds[i], kOld - static_cast<int>(olds.size()) + static_cast<int>(i));
  // No lock or temporary file stays next to the log.
  EXPECT_EQ(test::folder_listing(dir.path()), "audit.jsonl");
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A trim copies lines already in the writer's form as they stand and writes
// every other readable line again; both must give what parsing and
// writing each line gives.
TEST(AuditAppend, TrimWritesEveryKeptLineInTheWritersForm) {
  // Lines already in the writer's form, readable lines whose escapes, key order or spacing differ
  // from it, and unreadable lines.
  const std::string lines[] = {
      R"({"at":"1","action":"a","kind":"k","target":"t"})",
      R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":0,"bytes_out":18446744073709551615,"note":"n"})",
      R"({"at":"1","action":"a","kind":"k","target":"t","bytes_out":7})",
      R"({"at":"\u001f\n\t\"\\ /","action":"\u0000","kind":"é","target":"\b\f\r"})",
      R"({"at":"\u001F","action":"a","kind":"k","target":"t"})",
      R"({"at":"\/","action":"a","kind":"k","target":"t"})",
      R"({"at":"\u0041","action":"a","kind":"k","target":"t"})",
      R"({"at":"\n","action":"a","kind":"k","target":"t"})",
      R"({"at":"\u000a","action":"a","kind":"k","target":"t"})",
      R"({"at":"1","action":"a","kind":"k","target":"t","note":null})",
      R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":18446744073709551616})",
      R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":01})",
      R"({"at":"1","action":"a","kind":"k","target":"t","bytes_in":1.0})",
      R"({"at":"1","action":"a","kind":"k","target":"t"} )",
      R"({"action":"a","at":"1","kind":"k","target":"t"})",
      R"({"at":"1","action":"a","kind":"k","target":"t","note":"x","note":"y"})",
      R"({"at":"1","action":"a","kind":"k","target":"t","bytes_out":1,"bytes_in":2})",
      R"({"at":"1","action":"a","kind":"k"})",
      R"({"at":"1","action":"a","kind":"k","target":"t"}x)",
  };
  for (const auto& line : lines) {
    StoreDir dir;
    const AuditLog log{dir / "audit.jsonl", 2};
    write_bytes(log.path, line_of(0) + "\n" + line + "\n");
    ASSERT_TRUE(append_audit(log, entry("new")));
    const std::string added = audit_entry_to_json(entry("new")) + "\n";
    const auto parsed = parse_audit_line(line);
    // A readable line fills cap 2 with entry 0, so entry 0 goes and the line comes back as the
    // writer writes it; an unreadable one does not count, so nothing is trimmed and the file only
    // grows.
    const std::string expected =
        parsed ? audit_entry_to_json(*parsed) + "\n" + added : line_of(0) + "\n" + line + "\n" + added;
    EXPECT_EQ(read_bytes(log.path), expected) << line;
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// Reading from the end gives what reading the whole log and taking its
// newest entries gives, line ends and damaged lines included.
// Posting never waits for the log's lock: while another holder keeps it
// (a copy of the program that is stopped), posts from several threads
// return at once, a listing shows the posted entries as the newest, cut as
// the file will hold them, and once the lock is free the one writer puts
// them in the file in the order they were posted, cut the same way.
TEST(AuditPost, WaitsForTheLockOffTheCallersThreadAndKeepsTheOrder) {
  StoreDir dir;
  // post_audit takes the log as a shared pointer, so it is made shared here.
  auto log = std::make_shared<const AuditLog>(AuditLog{dir / "audit.jsonl", 2000});
  ASSERT_TRUE(append_audit(*log, entry("0")));
  const int held = ::open(log->path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An exclusive flock on a second descriptor plays the other holder; LOCK_NB makes the test fail
  // at once if it cannot get the lock.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 3; ++i) {
    AuditEntry e = entry(std::to_string(i));
    e.note = std::string(130, 'n');
    // Each post runs on its own thread and is joined before the next, fixing the order 1, 2, 3.
    std::thread([&log, e] { post_audit(log, e); }).join();
  }
  // A margin a busy machine keeps; the lock's wait is 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  std::vector<std::string> listed;
  for (const auto& e : read_audit_newest_with_posted(log->path, 10)) listed.push_back(e.at);
  EXPECT_EQ(listed, (std::vector<std::string>{"3", "2", "1", "0"}));
  // The 130-character note is already listed cut to 120.
  EXPECT_EQ(read_audit_newest_with_posted(log->path, 10)[0].note, std::string(120, 'n'));
  // Nothing reached the file while the lock was held.
  EXPECT_EQ(read_audit(log->path).size(), 1u);

  ::close(held);
  // Releasing the lock lets the queued entries be written; the wait has a deadline so a stuck
  // writer fails the test.
  ASSERT_TRUE(wait_for_posted_audit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  const auto written = read_audit(log->path);
  ASSERT_EQ(written.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(written[i].at, std::to_string(i));
  EXPECT_EQ(written[3].note, std::string(120, 'n'));
}

TEST(ReadAuditNewest, AgreesWithTheWholeLog) {
  const std::string a = line_of(1), b = line_of(2), c = line_of(3);
  // Blank lines, CR LF and a lone CR, damaged lines, a byte order mark and an invalid byte must
  // each be treated as the whole-file reader treats them.
  const std::string texts[] = {"",
                               "\n",
                               "\n\n",
                               a,
                               a + "\n",
                               a + "\r\n" + b + "\r\n",
                               a + "\n\n" + b,
                               a + "\nbad\n" + b + "\n\r\n" + c + "\r",
                               "\xEF\xBB\xBF" + a + "\n" + b + "\n",
                               a + "\n" + b + "\n\xff\n"};
  StoreDir dir;
  const auto path = dir / "audit.jsonl";
  for (const auto& text : texts) {
    write_bytes(path, text);
    auto all = read_audit(path);
    std::reverse(all.begin(), all.end());
    // n = 0 must give nothing, and n past the count gives every entry, newest first.
    for (std::size_t n : {0u, 1u, 2u, 200u}) {
      auto expected = all;
      if (expected.size() > n) expected.resize(n);
      EXPECT_EQ(read_audit_newest(path, n), expected) << testing::PrintToString(text) << " n=" << n;
    }
  }
}

}  // namespace
}  // namespace orv
