/*
 * Exercises the logging package through its public calls: level filtering, the contents of a
 * record, line formatting, the default standard-error output, swapping outputs while many threads
 * log, and the file output's size limit and its refusal of non-regular files. Most tests install a
 * LogCapture, which collects records and, when destroyed, puts back the level and output it
 * replaced. Checks of global state therefore depend on each capture going out of scope first. The
 * default-output test instead selects the default with SetOutput(nullptr) and points file
 * descriptor 2 at a temporary file.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace tarnwick::base::log {
namespace {

using testsupport::LogCapture;

// Maps a level held in a variable to its logging call so that table-driven tests can loop over
// levels; each of the four enumerators has a case, and the void result of the call is returned.
void logAt(Level level, std::string_view msg) {
  switch (level) {
    case Level::kDebug:
      return Debug(msg);
    case Level::kInfo:
      return Info(msg);
    case Level::kWarn:
      return Warn(msg);
    case Level::kError:
      return Error(msg);
  }
}

TEST(Log, MinimumLevelDropsLowerRecords) {
  struct Case {
    Level min;
    std::vector<std::string> kept;
  };
  // Each case lists the messages that must survive when the capture's minimum is c.min; with kWarn
  // only "warn" and "error" come through, in the order they were logged.
  const Case cases[] = {
      {Level::kDebug, {"debug", "info", "warn", "error"}},
      {Level::kInfo, {"info", "warn", "error"}},
      {Level::kWarn, {"warn", "error"}},
      {Level::kError, {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelName(c.min));
    LogCapture capture(c.min);
    // Enabled must agree with the ordering of levels: true for minimums kDebug through kWarn,
    // false for kError.
    EXPECT_EQ(Enabled(Level::kWarn), c.min <= Level::kWarn);
    for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
      std::string name(LevelName(l));
      // The message is the lowercased level name, so a name of "WARN" is logged as "warn",
      // matching the kept lists.
      for (char& ch : name) ch = static_cast<char>(std::tolower(ch));
      logAt(l, name);
    }
    std::vector<std::string> got;
    for (const Record& r : capture.Records()) got.push_back(r.message);
    EXPECT_EQ(got, c.kept);
  }
}

TEST(Log, DefaultLevelIsInfoAndCaptureRestoresWhatItChanged) {
  ASSERT_EQ(CurrentLevel(), Level::kInfo) << "no test may leave another level behind";
  auto before = CurrentOutput();
  {
    LogCapture outer;
    {
      // While the inner capture lives, the minimum is kError, so the Warn is dropped and only the
      // Error is recorded, by the inner capture alone.
      LogCapture inner(Level::kError);
      Warn("dropped");
      Error("to inner");
      EXPECT_EQ(inner.Records().size(), 1u);
    }
    // Destroying the inner capture restored the outer capture's kInfo, so the following Warn
    // reaches the outer capture.
    EXPECT_EQ(CurrentLevel(), Level::kInfo);
    Warn("to outer");
    ASSERT_EQ(outer.Records().size(), 1u);
    EXPECT_EQ(outer.Records()[0].message, "to outer");
  }
  EXPECT_EQ(CurrentOutput(), before);
}

TEST(Log, RecordCarriesLevelFieldsInOrderErrorMessageAndTime) {
  LogCapture capture;
  auto before = std::chrono::system_clock::now();
  base::Error err = Wrap("load /p/.env", NewError("permission denied"));
  // Fields keep the order they were given in, with the Err field placed between the two plain
  // ones; Err names its field "err" and holds the wrapped message joined with ": ".
  Warn("config: .env variable ignored", {{"name", "BASH_ENV"}, Err(err), {"n", "3"}});
  auto after = std::chrono::system_clock::now();

  auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  const Record& r = records[0];
  EXPECT_EQ(r.level, Level::kWarn);
  EXPECT_EQ(r.message, "config: .env variable ignored");
  ASSERT_EQ(r.fields.size(), 3u);
  EXPECT_EQ(r.fields[0].key, "name");
  EXPECT_EQ(r.fields[1].key, "err");
  EXPECT_EQ(r.fields[1].value, "load /p/.env: permission denied");
  EXPECT_EQ(r.fields[2].key, "n");
  EXPECT_EQ(LogCapture::FieldOf(r, "name"), "BASH_ENV");
  EXPECT_EQ(LogCapture::FieldOf(r, "missing"), std::nullopt);
  // The time is stamped while logging, so it must fall between the two clock readings.
  EXPECT_GE(r.time, before);
  EXPECT_LE(r.time, after);
}

TEST(Log, LineFormat) {
  using namespace std::chrono;
  // A fixed instant with 567 ms; the expected lines end at :04, so the sub-second part is dropped
  // rather than rounded.
  auto t = sys_days{year{2026} / 12 / 14} + 12h + 3min + 4s + 567ms;
  struct Case {
    Record record;
    std::string line;
  };
  // Values that are printable and hold no space, quote or '=' are written bare; all others,
  // including an empty value, are quoted with escapes. The same holds for a message holding a
  // newline and for a key holding a space.
  const Case cases[] = {
      {{Level::kWarn, "config: .env variable ignored", {{"name", "BASH_ENV"}}, t},
       "2026-12-14T12:03:04Z WARN config: .env variable ignored name=BASH_ENV"},
      {{Level::kDebug, "no fields", {}, t}, "2026-12-14T12:03:04Z DEBUG no fields"},
      {{Level::kInfo, "values", {{"path", "/a b/c"}, {"empty", ""}, {"eq", "a=b"}}, t},
       R"(2026-12-14T12:03:04Z INFO values path="/a b/c" empty="" eq="a=b")"},
      {{Level::kError, "hostile", {{"v", "x\ny\x1b[2J"}, {"q", "say \"hi\""}}, t},
       R"(2026-12-14T12:03:04Z ERROR hostile v="x\ny\x1b[2J" q="say \"hi\"")"},
      {{Level::kInfo, "bytes", {{"utf8", "größe"}, {"bad", "\xff"}, {"tab", "a\tb"}}, t},
       R"(2026-12-14T12:03:04Z INFO bytes utf8=größe bad="\xff" tab="a\tb")"},
      {{Level::kWarn, "two\nlines", {{"odd key", "v"}}, t},
       R"(2026-12-14T12:03:04Z WARN "two\nlines" "odd key"=v)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.record), c.line);
}

// Points standard error at a file for the life of the object.
class StderrToFile {
 public:
  // Flushing first keeps text buffered before the redirect out of the file. The duplicate of fd 2
  // is kept for the destructor; the opened descriptor is copied onto 2 and then closed, since fd 2
  // now refers to the file.
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Puts the saved standard error back on fd 2 and releases the saved copy.
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(Log, DefaultOutputWritesOneLinePerRecordToStandardError) {
  auto path =
      (std::filesystem::temp_directory_path() / ("tw-log-" + std::to_string(::getpid()) + ".txt"))
          .string();
  auto previous = CurrentOutput();
  // A null output selects the default one, which this test expects to write to standard error.
  SetOutput(nullptr);
  {
    StderrToFile redirect(path);
    Warn("config: .env variable ignored", {{"name", "BASH_ENV"}});
    // Below the default kInfo level, so the pattern allows no line for it.
    Debug("dropped at the default level");
    // The newline inside the error text must be escaped so that the record stays on one line; the
    // pattern's a\\nb matches a literal backslash followed by n.
    Error("second", {Err(NewError("a\nb"))});
  }
  // The previous output is restored before the file is read, while the redirect has already ended.
  SetOutput(previous);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  // The pattern must match the whole text: exactly two lines, each ending in a newline.
  std::regex want(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ WARN config: \.env variable ignored name=BASH_ENV
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ERROR second err="a\\nb"
)");
  EXPECT_TRUE(std::regex_match(text.str(), want)) << text.str();
}

// Records from many threads while the output is swapped back and forth: each record
// lands whole in exactly one output.
TEST(Log, ConcurrentWritersWhileTheOutputChanges) {
  // Counts only records that arrive whole, the "tick" message with both fields. The counter is
  // atomic because Write can be called from several threads at once.
  struct Counter final : Output {
    void Write(const Record& r) override {
      if (r.message == "tick" && r.fields.size() == 2) whole.fetch_add(1);
    }
    std::atomic<int> whole{0};
  };
  constexpr int kThreads = 8, kEach = 500;
  // Kept for its restoring destructor; the SetOutput calls below replace its collecting output, so
  // it must end with no records.
  LogCapture restore(Level::kInfo);  // puts the previous output back at the end
  auto a = std::make_shared<Counter>(), b = std::make_shared<Counter>();
  SetOutput(a);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &finished] {
      for (int i = 0; i < kEach; ++i) {
        Info("tick", {{"thread", std::to_string(t)}, {"i", std::to_string(i)}});
      }
      finished.fetch_add(1);
    });
  }
  // The main thread keeps swapping outputs until every writer has finished, so the writes race
  // with the swaps.
  while (finished.load() < kThreads) {
    SetOutput(b);
    SetOutput(a);
  }
  for (auto& th : threads) th.join();
  // 8 threads × 500 records = 4000, each counted once across a and b.
  EXPECT_EQ(a->whole.load() + b->whole.load(), kThreads * kEach);
  EXPECT_TRUE(restore.Records().empty());
}

Record warnRecord(std::string msg) {
  return Record{Level::kWarn, std::move(msg), {{"k", "v"}}, std::chrono::system_clock::now()};
}

// Reads a whole file into a string; a file that can't be opened gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogFile, AppendsLinesPrivatelyAndMovesABigFileAside) {
  char tmpl[] = "/tmp/tw-logfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/sub/chat.log";  // the folder is made on first use
  {
    // The second argument caps the file at 200 bytes before it is moved aside.
    FileOutput out(path, 200);
    out.Write(warnRecord("first"));
    // The escape and bell bytes must not reach the file raw: the message is quoted and the bell is
    // written as \a.
    out.Write(warnRecord("second \x1b]2;t\x07"));
    const std::string text = slurp(path);
    EXPECT_NE(text.find(" WARN first k=v\n"), std::string::npos) << text;
    EXPECT_NE(text.find(R"( WARN "second \x1b]2;t\a" k=v)"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Ten more records push past 200 bytes. The file may end up at most 80 bytes over the cap, the
    // earlier contents must be found in path + ".1", and the newest line must be in the current
    // file.
    for (int i = 0; i < 10; ++i) out.Write(warnRecord("line " + std::to_string(i)));
    EXPECT_LE(slurp(path).size(), 200u + 80u);
    EXPECT_NE(slurp(path + ".1").find("first"), std::string::npos);
    EXPECT_NE(slurp(path).find("line 9"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// A FIFO or a link in the log's place is never written through, and never waited on.
TEST(LogFile, RefusesAFifoAndALink) {
  char tmpl[] = "/tmp/tw-logfile-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(::mkfifo((dir + "/fifo.log").c_str(), 0600), 0);
  std::ofstream(dir + "/target") << "kept";
  std::filesystem::create_symlink(dir + "/target", dir + "/link.log");
  // Nothing reads the FIFO, so if the write waited on it the test would hang instead of failing.
  FileOutput(dir + "/fifo.log").Write(warnRecord("x"));
  FileOutput(dir + "/link.log").Write(warnRecord("x"));
  // Writing through the link would have replaced or extended the target's "kept".
  EXPECT_EQ(slurp(dir + "/target"), "kept");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::base::log
