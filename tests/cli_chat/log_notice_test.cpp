// The chat's log output: records become notices on the chat's queue, never waiting; what
// the queue cannot take goes to the fallback; a save failure is told once.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/chat/sink.h"

namespace tarnwick::cli {
namespace {

namespace log = base::log;

// keptLines stands in for the fallback file: it keeps each record's message, and Lines returns a
// copy taken under the same lock that Write holds.
class keptLines final : public log::Output {
 public:
  void Write(const log::Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(r.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// record builds a log record stamped with the current time; fields default to none.
log::Record record(log::Level level, std::string msg, std::vector<log::Field> fields = {}) {
  return log::Record{level, std::move(msg), std::move(fields), std::chrono::system_clock::now()};
}

// drain takes every queued event without blocking, then closes the channel, so later writes to the
// output find the queue closed.
std::vector<event::Event> drain(base::Channel<event::Event>& ch) {
  std::vector<event::Event> out;
  while (auto e = ch.TryRecv()) out.push_back(std::move(*e));
  ch.Close();
  return out;
}

TEST(ChatLog, RecordsBecomeNoticesAndOverflowGoesToTheFallback) {
  // Capacity 2: the first two records fit in the queue and the third overflows to the fallback.
  base::Channel<event::Event> ch(2);
  auto file = std::make_shared<keptLines>();
  chatLogOutput out(ch, file);
  out.Write(record(log::Level::kWarn, "plugin: connection lost", {{"server", "dy"}, {"err", "read: EOF"}}));
  out.Write(record(log::Level::kInfo, "note \x1b]2;x\x07"));
  out.Write(record(log::Level::kError, "third, the queue is full"));
  const std::vector<event::Event> got = drain(ch);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, event::Kind::kNotice);
  EXPECT_EQ(got[0].Level, event::Level::kWarning);
  // Fields follow the message as key=value in their given order; a value that holds a space is
  // quoted.
  EXPECT_EQ(got[0].Text, R"(plugin: connection lost server=dy err="read: EOF")");
  EXPECT_EQ(got[1].Level, event::Level::kInfo);
  // A message with control characters is quoted whole and escaped, so the raw escape sequence
  // never reaches the terminal.
  EXPECT_EQ(got[1].Text, R"("note \x1b]2;x\a")") << "control characters come out quoted";
  // Only the overflowing record lands in the file; records that entered the queue are not written
  // there as well.
  EXPECT_EQ(file->Lines(), std::vector<std::string>{"third, the queue is full"});
  // A closed queue (the screen gone) refuses at once; the record is kept in the file.
  out.Write(record(log::Level::kWarn, "after the screen"));
  // After drain closed the channel, Write does not block: the record goes straight to the
  // fallback.
  EXPECT_EQ(file->Lines().back(), "after the screen");
}

// Four warnings from different controller messages all carry the same sessions mkdir error; they
// turn into a single notice.
TEST(ChatLog, AFailedSaveIsToldOnceAndEveryOneIsKept) {
  base::Channel<event::Event> ch(16);
  auto file = std::make_shared<keptLines>();
  chatLogOutput out(ch, file);
  for (const char* msg : {"controller: activity snapshot", "controller: mid-turn snapshot",
                          "controller: claim conversation log", "controller: activity snapshot"}) {
    out.Write(record(log::Level::kWarn, msg, {{"err", "mkdir /h/sessions: not a directory"}}));
  }
  out.Write(record(log::Level::kWarn, "theme: failed to persist"));
  const std::vector<event::Event> got = drain(ch);
  // Two events: the one save notice, worded from the first error, and the unrelated theme warning,
  // which passes through unchanged.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Level, event::Level::kWarning);
  EXPECT_EQ(got[0].Text, "the conversation is not being saved: mkdir /h/sessions: not a directory");
  EXPECT_EQ(got[1].Text, "theme: failed to persist");
  // Four lines: every save failure is kept in the file, even the ones never shown, while the theme
  // warning, which reached the queue, is not written there.
  EXPECT_EQ(file->Lines().size(), 4u);
}

}  // namespace
}  // namespace tarnwick::cli
