// The one-time import of legacy event logs into conversation logs.
#include "agent/legacy_import.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/log_file.h"
#include "store_helpers.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using storetest::ModeOf;
using ::testing::StartsWith;

// Sets both the access and the modification time to whole seconds. A failed ASSERT here returns
// only from this helper, so the calling test keeps running with the failure recorded.
void setMtimeSeconds(const std::string& path, int64_t unix) {
  struct timespec ts[2] = {{unix, 0}, {unix, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// Returns -1 when stat fails, so a missing file never matches any of the real times the tests
// expect.
int64_t mtimeSeconds(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Legacy events that exercise each conversion rule. The session.start event, the empty user
// message, the blank line and the last line, which is cut off before its closing brace, all leave
// nothing in kConverted.
const char* kEvents =
    R"({"type":"session.start","text":"ignored"}
{"type":"user.message","text":"list & <read>"}
{"type":"user.message","text":""}
{"type":"model.final","content":"","reasoningContent":"think","toolCalls":[{"id":"c1","function":{"name":"ls","arguments":"{\"p\":\".\"}"}}]}
{"type":"tool.result","callId":"c1","output":"a.txt"}
{"type":"tool.result","callId":"c9","output":"orphan"}

{"type":"model.final","content":"done"}
{"type":"user.message","text":"cut off)";

const char* kConverted =
    "{\"role\":\"user\",\"content\":\"list \\u0026 \\u003cread\\u003e\"}\n"
    "{\"role\":\"assistant\",\"content\":\"\",\"reasoning_content\":\"think\",\"tool_calls\":[{"
    "\"id\":"
    "\"c1\",\"name\":\"ls\",\"arguments\":\"{\\\"p\\\":\\\".\\\"}\"}]}\n"
    "{\"role\":\"tool\",\"content\":\"a.txt\",\"tool_call_id\":\"c1\",\"name\":\"ls\"}\n"
    "{\"role\":\"tool\",\"content\":\"orphan\",\"tool_call_id\":\"c9\"}\n"
    "{\"role\":\"assistant\",\"content\":\"done\"}\n";

// tmp_ is declared before src_ and dst_, so it is constructed before their initializers call it.
// src_ is created on disk but dst_ is not, which lets a test check that nothing creates the
// destination when there is no source.
class LegacyImport : public ::testing::Test {
 protected:
  testing::TempTree tmp_;
  std::string src_ = tmp_.mkdir("home/.tarnwick/sessions");
  std::string dst_ = tmp_.path("config/sessions");

  // Writes <id>.events.jsonl and, only when meta is non-empty, <id>.meta.json. Only the events
  // file gets its mtime set, and the converted log is expected to copy that time.
  std::string legacy(const std::string& id, std::string_view events, std::string_view meta,
                     int64_t mtime = 1700000000) {
    std::string p = tmp_.write("home/.tarnwick/sessions/" + id + ".events.jsonl", events);
    if (!meta.empty()) tmp_.write("home/.tarnwick/sessions/" + id + ".meta.json", meta);
    setMtimeSeconds(p, mtime);
    return p;
  }
  // Routes every workspace to a per-project directory named after its last element.
  LegacyRouteFunc route() {
    // Without a slash, rfind gives npos and npos+1 wraps to 0, so the whole string is used. For
    // example, ".../work/proj" maps to projects/proj.
    return [this](const std::string& ws) {
      return tmp_.path("projects/" + ws.substr(ws.rfind('/') + 1));
    };
  }
};

// A blank workspace is not routed, so abc lands in dst_. The summary is trimmed and stored escaped
// in .titles.json under the log's file name.
TEST_F(LegacyImport, ConvertsOncePairWithTitleTimesAndMarkers) {
  legacy("abc", kEvents, R"({"workspace":"  ","summary":"  Fix & test  "})");
  auto r = MigrateLegacySessions(src_, dst_, route());
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Count, 1);
  std::string out = dst_ + "/abc.jsonl";
  EXPECT_EQ(testing::TempTree::read(out), kConverted);
  EXPECT_EQ(ModeOf(out), 0600);
  EXPECT_EQ(mtimeSeconds(out), 1700000000);
  EXPECT_EQ(testing::TempTree::read(dst_ + "/.titles.json"),
            "{\n  \"abc.jsonl\": \"Fix \\u0026 test\"\n}");
  for (const char* marker :
       {".legacy-imported.v2-routed", ".legacy-imported", ".legacy-imported.v0-events-home",
        ".legacy-imported.v0-events-config"}) {
    EXPECT_EQ(testing::TempTree::read(dst_ + "/" + marker), "") << marker;
    EXPECT_EQ(ModeOf(dst_ + "/" + marker), 0644) << marker;
  }
  // The config entry point's routed marker belongs to that entry point alone, so this pass must
  // not create it.
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/.legacy-imported.v0-events-config.v2-routed"));
  // The legacy files stay as they were.
  EXPECT_EQ(testing::TempTree::read(src_ + "/abc.events.jsonl"), kEvents);

  // With the marker present nothing more is imported, even new files.
  legacy("new", R"({"type":"user.message","text":"hi"})", "");
  // The markers from the first pass make this a no-op, and the new legacy file is ignored.
  auto again = MigrateLegacySessions(src_, dst_, route());
  EXPECT_EQ(again.Count, 0);
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/new.jsonl"));
  // The other entry point has a marker of its own.
  auto config = MigrateLegacySessionsFromConfigDir(src_, dst_, route());
  // The count is 1, not 2: abc.jsonl already exists and is not counted again, so only new is
  // imported.
  EXPECT_EQ(config.Count, 1);
  EXPECT_TRUE(testing::TempTree::exists(dst_ + "/new.jsonl"));
  EXPECT_TRUE(testing::TempTree::exists(dst_ + "/.legacy-imported.v0-events-config.v2-routed"));
}

// Only r1 names an existing directory. r2, whose workspace is missing, and r3, whose workspace is
// not a string, fall back to dst_. r3's summary still becomes its title.
TEST_F(LegacyImport, RoutesByWorkspaceWhenItExists) {
  std::string ws = tmp_.mkdir("work/proj");
  legacy("r1", R"({"type":"user.message","text":"one"})", R"({"workspace":")" + ws + R"("})");
  legacy("r2", R"({"type":"user.message","text":"two"})", R"({"workspace":"/no/such/dir"})");
  legacy("r3", R"({"type":"user.message","text":"three"})", R"({"workspace":5,"summary":"T"})");
  // An events file with no convertible event produces no log and is not counted.
  legacy("skip", "{\"type\":\"other\"}\n", "");
  legacy("broken", "not json", "");
  // A directory named like an events file is passed over.
  tmp_.mkdir("home/.tarnwick/sessions/dir.events.jsonl");
  // An events file with an empty id must not produce a file named .jsonl.
  tmp_.write("home/.tarnwick/sessions/.events.jsonl", R"({"type":"user.message","text":"x"})");
  auto r = MigrateLegacySessions(src_, dst_, route());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Count, 3);
  EXPECT_EQ(testing::TempTree::read(tmp_.path("projects/proj/r1.jsonl")),
            "{\"role\":\"user\",\"content\":\"one\"}\n");
  EXPECT_TRUE(testing::TempTree::exists(dst_ + "/r2.jsonl"));
  EXPECT_TRUE(testing::TempTree::exists(dst_ + "/r3.jsonl"));
  EXPECT_EQ(testing::TempTree::read(dst_ + "/.titles.json"), "{\n  \"r3.jsonl\": \"T\"\n}");
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/skip.jsonl"));
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/broken.jsonl"));
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/.jsonl"));
  // Without a routing function everything lands in the destination.
  testing::TempTree other;
  // A null routing function sends even r1, whose workspace exists, into the given destination.
  auto flat = MigrateLegacySessions(src_, other.path("d"), nullptr);
  EXPECT_EQ(flat.Count, 3);
  EXPECT_TRUE(testing::TempTree::exists(other.path("d/r1.jsonl")));
}

// Both flat logs hold the "old" content. near's is 1 second newer than its events file and gets
// moved into the project directory unchanged. far's is 3 seconds older, so it stays, and a fresh
// conversion is written to the project instead. The allowed gap is therefore at least 1 second and
// under 3.
TEST_F(LegacyImport, MovesAnEarlierUnroutedImportOnlyWhenItsTimeMatches) {
  std::string ws = tmp_.mkdir("work/proj");
  std::string meta = R"({"workspace":")" + ws + R"("})";
  legacy("near", R"({"type":"user.message","text":"fresh"})", meta, 1700000000);
  legacy("far", R"({"type":"user.message","text":"fresh"})", meta, 1700000000);
  std::string nearFlat =
      tmp_.write("config/sessions/near.jsonl", "{\"role\":\"user\",\"content\":\"old\"}\n");
  std::string farFlat =
      tmp_.write("config/sessions/far.jsonl", "{\"role\":\"user\",\"content\":\"old\"}\n");
  setMtimeSeconds(nearFlat, 1700000001);
  setMtimeSeconds(farFlat, 1699999997);
  auto r = MigrateLegacySessions(src_, dst_, route());
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Count, 2);
  EXPECT_FALSE(testing::TempTree::exists(nearFlat));
  EXPECT_EQ(testing::TempTree::read(tmp_.path("projects/proj/near.jsonl")),
            "{\"role\":\"user\",\"content\":\"old\"}\n");
  EXPECT_EQ(testing::TempTree::read(farFlat), "{\"role\":\"user\",\"content\":\"old\"}\n");
  EXPECT_EQ(testing::TempTree::read(tmp_.path("projects/proj/far.jsonl")),
            "{\"role\":\"user\",\"content\":\"fresh\"}\n");
}

// a.jsonl already exists, so it is kept as it is, left out of the count and gets no title. b keeps
// its non-empty old title, c's empty title is replaced, z is kept, and keys come out in sorted
// order.
TEST_F(LegacyImport, ExistingTargetsAndTitles) {
  legacy("a", R"({"type":"user.message","text":"a"})", R"({"summary":"new title"})");
  legacy("b", R"({"type":"user.message","text":"b"})", R"({"summary":"b title"})");
  legacy("c", R"({"type":"user.message","text":"c"})", R"({"summary":"c title"})");
  tmp_.write("config/sessions/a.jsonl", "kept");
  tmp_.write("config/sessions/.titles.json",
             R"({"b.jsonl":"old title","c.jsonl":"","z.jsonl":"z"})");
  auto r = MigrateLegacySessions(src_, dst_, nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(testing::TempTree::read(dst_ + "/a.jsonl"), "kept");
  EXPECT_EQ(
      testing::TempTree::read(dst_ + "/.titles.json"),
      "{\n  \"b.jsonl\": \"old title\",\n  \"c.jsonl\": \"c title\",\n  \"z.jsonl\": \"z\"\n}");
}

TEST_F(LegacyImport, FailuresAndUnlistableSources) {
  // A missing source is not an error, and the test expects no destination directory and no markers
  // to be created.
  auto none = MigrateLegacySessions(tmp_.path("missing"), dst_, nullptr);
  EXPECT_EQ(none.Count, 0);
  EXPECT_FALSE(none.Err);
  EXPECT_FALSE(testing::TempTree::exists(dst_)) << "no markers without a source";

  // The second conversation cannot be saved: the pass stops with the save's error.
  std::string ws1 = tmp_.mkdir("work/ok"), ws2 = tmp_.mkdir("work/bad");
  legacy("1", R"({"type":"user.message","text":"x"})", R"({"workspace":")" + ws1 + R"("})");
  legacy("2", R"({"type":"user.message","text":"y"})", R"({"workspace":")" + ws2 + R"("})");
  legacy("3", R"({"type":"user.message","text":"z"})", "");
  // A plain file where the route for work/bad would need a directory makes the mkdir for
  // conversation 2 fail. The test expects 1 to be saved before that and 3 never to be reached.
  std::string blocker = tmp_.write("projects/bad", "a file");
  auto r = MigrateLegacySessions(src_, dst_, route());
  EXPECT_EQ(r.Count, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_THAT(r.Err.message(), StartsWith("create session dir: mkdir " + blocker));
  // Without the marker, the next start runs the import again.
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/.legacy-imported.v2-routed"));
  EXPECT_FALSE(testing::TempTree::exists(dst_ + "/3.jsonl"));
  // The next start tries again and skips what is already there.
  std::filesystem::remove(blocker);
  // Conversation 1 already exists and is skipped, so only 2 and 3 are counted.
  auto retry = MigrateLegacySessions(src_, dst_, route());
  EXPECT_FALSE(retry.Err);
  EXPECT_EQ(retry.Count, 2);
  EXPECT_TRUE(testing::TempTree::exists(dst_ + "/.legacy-imported.v2-routed"));
}

// content 5 is not a string, so reading stops there. The events read before it are kept, and the
// line after it is never reached.
TEST(LegacyReconstruct, StopsAtTheFirstBadValue) {
  testing::TempTree tmp;
  std::string p = tmp.write("x.events.jsonl",
                            R"({"type":"user.message","text":"one"}
{"type":"model.final","content":5}
{"type":"user.message","text":"never"})");
  auto got = reconstructSession(p);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // A missing events file is an error, not an empty session.
  EXPECT_FALSE(reconstructSession(tmp.path("missing")));
}

// Each case shows that lines are decoded as a stream of JSON values rather than one value per
// line, and which bad values end the log instead of being skipped.
TEST(LegacyReconstruct, ReadsEachLineAsTheDecoderDoes) {
  const std::string one = R"({"type":"user.message","text":"one"})";
  // want is the EncodeLog output expected for events.
  struct Case {
    const char* name;
    std::string events;
    std::string want;  // the converted log
  } cases[] = {
      {"duplicate keys: the last wins",
       R"({"type":"x","type":"user.message","text":"a","text":"b","extra":[1,{"k":null},true]})",
       "{\"role\":\"user\",\"content\":\"b\"}\n"},
      {"tool calls that are null or have no function",
       R"({"type":"model.final","content":"c","toolCalls":[null,{"id":"k","function":null},)"
       R"({"id":"j","function":{"name":"n","arguments":"{}","name":"m"}}]})",
       "{\"role\":\"assistant\",\"content\":\"c\",\"tool_calls\":[{\"id\":\"\",\"name\":\"\","
       "\"arguments\":\"\"},{\"id\":\"k\",\"name\":\"\",\"arguments\":\"\"},{\"id\":\"j\",\"name\":"
       "\"m\",\"arguments\":\"{}\"}]}\n"},
      {"invalid UTF-8, then more lines", "{\"type\":\"user.message\",\"text\":\"a\xFF\"}\n" + one,
       "{\"role\":\"user\",\"content\":\"a\xEF\xBF\xBD\"}\n{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"a lone surrogate, then more lines",
       R"({"type":"user.message","text":"\ud800"})"
       "\n" +
           one,
       "{\"role\":\"user\",\"content\":\"\xEF\xBF\xBD\"}\n{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"one event over two lines, then more",
       "{\"type\":\n\"user.message\",\"text\":\"a\"}\n" + one,
       "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"a null line is an event of no kind", "null\n" + one,
       "{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"tool calls not a list end the log",
       one + "\n" +
           R"({"type":"model.final","toolCalls":{}})"
           "\n" +
           one,
       "{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"a function name of the wrong type ends the log",
       one + "\n" +
           R"({"type":"model.final","toolCalls":[{"function":{"name":1}}]})"
           "\n" +
           one,
       "{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"a bare number ends the log", one + "\n7\n" + one,
       "{\"role\":\"user\",\"content\":\"one\"}\n"},
      {"a syntax error ends the log", one + "\n{\"type\":}\n" + one,
       "{\"role\":\"user\",\"content\":\"one\"}\n"},
  };
  testing::TempTree tmp;
  // Each case overwrites the same x.events.jsonl, so no events carry over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = reconstructSession(tmp.write("x.events.jsonl", c.events));
    ASSERT_TRUE(got) << got.error().message();
    // Comparing the encoded log checks order and field names together, including the U+FFFD
    // replacement character for invalid UTF-8 and lone surrogates.
    EXPECT_EQ(EncodeLog(*got), c.want);
  }
}

}  // namespace
}  // namespace tarnwick::agent
