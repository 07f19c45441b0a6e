// Conversation logs on disk: exact bytes, permissions, strict loading, new log names.
#include "agent/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "agent/session.h"
#include "store_helpers.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using storetest::Call;
using storetest::ModeOf;
using storetest::Msg;
using storetest::ToolResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Lists only the direct entries of one folder, without recursing, sorted so they can be compared
// with a fixed vector whatever order the directory iterator gives.
std::vector<std::string> dirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LogFile, SavesExactBytesOwnerOnlyWithoutLeftovers) {
  testing::TempTree tmp;
  Session s;
  s.Add(Msg("system", "sys"));
  s.Add(Msg("user", "a&b <c>"));
  s.Add(Call("c1", "ls", ""));
  s.Add(ToolResult("c1", "ls", "x\xE2\x80\xA8y\xff"));
  // None of the parent folders exist yet, so Save has to create both levels; the test then checks
  // that they were made with mode 0755.
  std::string path = tmp.path("deep/er/log.jsonl");
  ASSERT_TRUE(Save(s, path));
  EXPECT_EQ(testing::TempTree::read(path),
            "{\"role\":\"system\",\"content\":\"sys\"}\n"
            "{\"role\":\"user\",\"content\":\"a\\u0026b \\u003cc\\u003e\"}\n"
            "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"ls\",\"arguments\":"
            "\"\"}]}\n"
            "{\"role\":\"tool\",\"content\":\"x\\u2028y\\ufffd\",\"tool_call_id\":\"c1\",\"name\":"
            "\"ls\"}\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(tmp.path("deep/er")), 0755);
  // Only the log is left in the folder, so whatever temporary the save used is gone by the time
  // Save returns.
  EXPECT_EQ(dirNames(tmp.path("deep/er")), std::vector<std::string>{"log.jsonl"});

  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // The content of message 3 changed between save and load, so it is checked by its text alone;
  // the others must match exactly.
  auto got = (*loaded)->Snapshot();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], Msg("user", "a&b <c>"));
  EXPECT_EQ(got[2], Call("c1", "ls", ""));
  EXPECT_EQ(*got[3].Content.Text(), "x\xE2\x80\xA8y\xEF\xBF\xBD");  // invalid byte becomes U+FFFD
  EXPECT_EQ((*loaded)->RewriteVersion(), 0);
}

TEST(LogFile, LargeAndSmallMessagesInAnyOrderSaveAsTheirExactLines) {
  // Messages larger than a write piece go out on their own; the lines around them must
  // keep their order and separators whichever way they mix.
  const std::string big(100 << 10, 'b');
  // 100 << 10 is 102400 bytes and 300 << 10 is 307200. The four cases put large and small messages
  // in different orders: one large message alone, a large one between two small ones, two large
  // ones before a small one, and a long, a short and a huge one.
  const std::string huge(300 << 10, 'h');
  const std::vector<std::vector<provider::Message>> cases = {
      {Msg("user", big)},
      {Msg("user", "a"), Msg("assistant", big), Msg("user", "c")},
      {Msg("assistant", big), Msg("assistant", huge), Msg("user", "d")},
      {Msg("user", std::string(65535, 's')), Msg("user", "e"), Msg("assistant", huge)},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    testing::TempTree tmp;
    const std::string path = tmp.path("log.jsonl");
    ASSERT_TRUE(SaveMessages(cases[i], path));
    // EncodeLog of the whole list is the reference, so the file must hold exactly those bytes
    // however the save splits its writes.
    EXPECT_EQ(testing::TempTree::read(path), EncodeLog(cases[i]));
    auto loaded = LoadSession(path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ((*loaded)->Snapshot(), cases[i]);
  }
}

// An empty session is saved as a zero-byte file, and loading that file succeeds with no messages
// rather than failing.
TEST(LogFile, EmptySessionRoundTrips) {
  testing::TempTree tmp;
  Session s;
  std::string path = tmp.path("empty.jsonl");
  ASSERT_TRUE(Save(s, path));
  EXPECT_EQ(testing::TempTree::read(path), "");
  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->Len(), 0u);
}

TEST(LogFile, SaveReplacesTheWholeLog) {
  testing::TempTree tmp;
  std::string path = tmp.path("log.jsonl");
  Session big;
  // Fifty 100-byte messages make the first file far longer than the second, so any bytes of the
  // old log left after the new short line would fail the comparison.
  for (int i = 0; i < 50; ++i) big.Add(Msg("user", std::string(100, 'x')));
  ASSERT_TRUE(Save(big, path));
  Session small;
  small.Add(Msg("user", "hi"));
  ASSERT_TRUE(Save(small, path));
  EXPECT_EQ(testing::TempTree::read(path), "{\"role\":\"user\",\"content\":\"hi\"}\n");
}

// The input has leading blank lines and an unknown key whose value holds a brace inside a string.
// It separates values with spaces and a tab, runs two values together on one line and ends with
// CRLF, yet it must load as three messages.
TEST(LogFile, LoadAcceptsLooseWhiteSpaceAndUnknownKeys) {
  testing::TempTree tmp;
  std::string path =
      tmp.write("loose.jsonl",
                "\n\n{\"role\":\"user\",\"content\":\"one\",\"extra\":[1,{\"a\":\"}\"}]}\n\n  \t"
                "{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":\"two\"}]}"
                "{\"role\":\"user\",\"content\":\"three\"}\r\n\n");
  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto got = (*loaded)->Snapshot();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(provider::ContentString(got[0].Content), "one");
  // Content given as a parts list is marshalled again with its keys sorted, so "text" now comes
  // before "type".
  EXPECT_EQ(provider::MarshalMessage(got[1]),
            "{\"role\":\"assistant\",\"content\":[{\"text\":\"two\",\"type\":\"text\"}]}");
  EXPECT_EQ(provider::ContentString(got[2].Content), "three");
}

TEST(LogFile, LoadIsStrictAboutEveryValue) {
  testing::TempTree tmp;
  const std::string good = "{\"role\":\"user\",\"content\":\"hi\"}\n";
  struct Case {
    const char* name;
    std::string content;
    const char* cause;
    bool exact = false;  // cause is the decoder's whole text, worded as a stream decoder does
  } cases[] = {
      {"cut before the last brace", good + "{\"role\":\"assistant\",\"content\":\"ok\"",
       "unexpected EOF", true},
      {"cut inside a string", good + "{\"role\":\"assistant\",\"content\":\"o", "unexpected EOF",
       true},
      {"cut inside a literal", good + "tr", "unexpected EOF", true},
      {"malformed line in the middle", good + "{\"role\":}\n" + good, ""},
      {"stray closing brace", good + "}\n", "invalid character '}' looking for beginning of value",
       true},
      {"raw tab inside a string", "{\"role\":\"us\ter\"}\n",
       "invalid character '\\t' in string literal", true},
      {"wrong type for role", "{\"role\":5}\n", "cannot unmarshal"},
      {"a bare string", "\"hello\"\n", "cannot unmarshal"},
  };
  // Every case writes the same file name, so each load sees only that case's bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp.write("bad.jsonl", c.content);
    auto loaded = LoadSession(path);
    ASSERT_FALSE(loaded);
    // Every decode failure starts with "decode " and the path, whatever its cause.
    EXPECT_THAT(loaded.error().message(), StartsWith("decode " + path + ": "));
    if (c.exact) {
      EXPECT_EQ(loaded.error().message(), "decode " + path + ": " + c.cause);
    } else {
      // In the cases that are not exact, the cause only has to appear somewhere in the message.
      EXPECT_THAT(loaded.error().message(), HasSubstr(c.cause));
    }
  }
}

// A missing file fails at the open step, so its message is not wrapped in "decode" and the error
// still tests as kNotExist.
TEST(LogFile, LoadReturnsOpenErrorsUnchanged) {
  testing::TempTree tmp;
  auto loaded = LoadSession(tmp.path("missing.jsonl"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "open " + tmp.path("missing.jsonl") + ": no such file or directory");
  EXPECT_TRUE(base::Is(loaded.error(), base::ErrorKind::kNotExist));
}

TEST(LogFile, SaveFailuresNameTheStepAndKeepTheOldLog) {
  testing::TempTree tmp;
  // An empty path is refused before any file is touched.
  EXPECT_EQ(Save(Session(), "").error().message(), "empty session path");

  // A regular file stands where a folder must be created, so making blocker/sub fails at mkdir and
  // the message names that step.
  std::string blocker = tmp.write("file", "x");
  auto s = Save(Session(), blocker + "/sub/log.jsonl");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), StartsWith("create session dir: mkdir " + blocker));

  // The target is a directory: the replacement fails, the temporary file goes away.
  std::string dir = tmp.mkdir("logs/taken.jsonl");
  tmp.write("logs/taken.jsonl/keep", "k");
  Session one;
  one.Add(Msg("user", "hi"));
  // Saving onto a directory gets as far as the final replacement, which fails. The logs folder
  // then still holds only that directory, so the save's temporary was removed, and the directory's
  // own contents are untouched.
  auto r = Save(one, dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(dirNames(tmp.path("logs")), std::vector<std::string>{"taken.jsonl"});
  EXPECT_EQ(testing::TempTree::read(dir + "/keep"), "k");
}

TEST(LogFile, NewSessionPathNamesByUtcTimeAndCleanLabel) {
  // The stamp is 8 date digits, a dash, 6 time digits, a dot and 9 fraction digits: 8+1+6+1+9 = 25
  // characters, which is why names are split at 25.
  const std::regex stamp(R"(\d{8}-\d{6}\.\d{9})");
  struct Case {
    std::string dir, label, suffix;
  } cases[] = {
      {"/s", "a/b\\c", "-a-b-c.jsonl"},
      {"/s", "", "-session.jsonl"},
      {"/s", "gpt 4.1:x", "-gpt 4.1:x.jsonl"},
      {"", "m", "-m.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string p = NewSessionPath(c.dir, c.label);
    // When a dir is given, the name starts after "dir/", so it is cut at dir.size() + 1; with no
    // dir the whole path is the name.
    std::string name = c.dir.empty() ? p : p.substr(c.dir.size() + 1);
    if (!c.dir.empty()) {
      EXPECT_EQ(p.substr(0, c.dir.size() + 1), c.dir + "/");
    }
    ASSERT_GE(name.size(), 25u);
    EXPECT_TRUE(std::regex_match(name.substr(0, 25), stamp)) << name;
    EXPECT_EQ(name.substr(25), c.suffix);
  }
  // The time is UTC: the hour field matches gmtime's.
  std::time_t before = std::time(nullptr);
  std::string name = NewSessionPath("", "x");
  std::tm tm{};
  ::gmtime_r(&before, &tm);
  char ymd[16];
  std::strftime(ymd, sizeof ymd, "%Y%m%d-%H", &tm);
  EXPECT_EQ(name.substr(0, 11), ymd);
}

TEST(LogFile, ContinueSessionPath) {
  // A current path is kept whatever dir is given. With neither a path nor a dir the result is
  // empty, and with only a dir it is a new name in that dir ending in the label.
  EXPECT_EQ(ContinueSessionPath("", "", "m"), "");
  EXPECT_EQ(ContinueSessionPath("/x/cur.jsonl", "", "m"), "/x/cur.jsonl");
  EXPECT_EQ(ContinueSessionPath("/x/cur.jsonl", "/other", "m"), "/x/cur.jsonl");
  std::string fresh = ContinueSessionPath("", "/d", "m");
  EXPECT_THAT(fresh, StartsWith("/d/"));
  EXPECT_THAT(fresh, ::testing::EndsWith("-m.jsonl"));
}

// Four threads save 20 times each to one path, half with 200 messages and half with 300. Each save
// replaces the whole file, so the final log must hold exactly one of the two counts and no
// temporaries may remain.
TEST(LogFile, ConcurrentSavesNeverLeaveAPartialLog) {
  testing::TempTree tmp;
  std::string path = tmp.path("log.jsonl");
  Session a, b;
  for (int i = 0; i < 200; ++i) a.Add(Msg("user", std::string(500, 'a')));
  for (int i = 0; i < 300; ++i) b.Add(Msg("user", std::string(300, 'b')));
  std::vector<std::jthread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      // t % 2 sends the odd threads to a and the even ones to b, so both sessions race on the same
      // path.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(Save(t % 2 ? a : b, path));
    });
  }
  // Clearing the vector joins every jthread, so all saves have finished before the load.
  savers.clear();
  auto loaded = LoadSession(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  size_t n = (*loaded)->Len();
  EXPECT_TRUE(n == 200 || n == 300) << n;
  EXPECT_EQ(dirNames(tmp.root()), std::vector<std::string>{"log.jsonl"});
}

}  // namespace
}  // namespace tarnwick::agent
