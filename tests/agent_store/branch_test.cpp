// Branch sidecars and the session and branch listings of a sessions directory.
#include "agent/branch.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/log_file.h"
#include "agent/store_time.h"
#include "store_helpers.h"
#include "support/temp_tree.h"

namespace tarnwick::agent {
namespace {

using storetest::Msg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A bad literal fails the test and yields a zero time instead of touching an empty result.
StoreTime at(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : StoreTime{};
}

void setMtime(const std::string& path, const StoreTime& t) {
  // The first entry sets the access time and the second the modification time; both get t, and
  // flags 0 follows symlinks.
  struct timespec ts[2] = {{t.unix, t.nsec}, {t.unix, t.nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

StoreTime mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return ModTimeUTC(st);
}

// A log with the given lines, its modification time set.
std::string writeLog(const testing::TempTree& tmp, const std::string& name,
                     const std::vector<provider::Message>& messages,
                     std::string_view mtime = "2024-01-01T00:00:00Z") {
  // Fixing the file time makes listings that fall back to it deterministic; the default is
  // 2024-01-01 midnight UTC.
  std::string path = tmp.write(name, EncodeLog(messages));
  setMtime(path, at(mtime));
  return path;
}

// Trailing zero fractions are trimmed (.120000000 becomes .12), a non-zero offset is kept as
// written, and +00:00 is written as Z. A nonexistent date, a space separator, a missing zone, hour
// 24 and trailing text are all refused.
TEST(StoreTime, FormatsAndParsesRfc3339) {
  struct Case {
    const char* in;
    const char* out;  // "" when the text is refused
  } cases[] = {
      {"2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.120000000Z", "2024-05-06T07:08:09.12Z"},
      {"2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09.000000001Z"},
      {"2024-05-06T07:08:09.5+02:00", "2024-05-06T07:08:09.5+02:00"},
      {"2024-05-06T07:08:09-07:30", "2024-05-06T07:08:09-07:30"},
      {"2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-30T00:00:00Z", ""},
      {"2024-05-06 07:08:09Z", ""},
      {"2024-05-06T07:08:09", ""},
      {"2024-05-06T24:00:00Z", ""},
      {"2024-05-06T07:08:09Zjunk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // An empty expected output marks text that must fail to parse.
    if (*c.out == '\0') {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out);
  }
  // The zero time is year 1 at midnight UTC, and Equal compares instants across offsets:
  // 09:08:09+02:00 equals 07:08:09Z.
  EXPECT_TRUE(StoreTime{}.IsZero());
  EXPECT_TRUE(at("0001-01-01T00:00:00Z").IsZero());
  EXPECT_TRUE(at("2024-05-06T09:08:09+02:00").Equal(at("2024-05-06T07:08:09Z")));
  EXPECT_EQ(FormatRFC3339Nano(StoreTime{}), "0001-01-01T00:00:00Z");
}

TEST(BranchMeta, IdsAndSidecarPaths) {
  struct Case {
    const char* log;
    const char* id;
  } cases[] = {
      {"/s/x.jsonl", "x"},
      {"/s/noext", "noext"},
      {"", ""},
      {"/s.d/x", "x"},
      {"x.tar.jsonl", "x.tar"},
      {"/s/.jsonl", ""},
      {"relative/20240101-a.jsonl", "20240101-a"},
  };
  // Only a final ".jsonl" is stripped from the base name: "x.tar.jsonl" gives "x.tar", "noext"
  // stays whole, the ".d" in a directory name is ignored, and a bare ".jsonl" gives "".
  for (const Case& c : cases) EXPECT_EQ(BranchID(c.log), c.id) << c.log;
  EXPECT_EQ(BranchMetaPath("/s/x.jsonl"), "/s/x.jsonl.meta");
  EXPECT_EQ(BranchMetaPath(""), "");
}

TEST(BranchMeta, WritesExactIndentedHtmlSafeJson) {
  testing::TempTree tmp;
  std::string log = tmp.path("s/x.jsonl");
  BranchMeta m;
  m.Name = "n & <m>";
  m.ParentID = "p";
  m.ForkTurn = -1;
  m.CreatedAt = at("2024-05-06T07:08:09.12Z");
  m.UpdatedAt = at("2024-05-06T07:08:10Z");
  m.TopicTitle = "t";
  // The ID is filled from the log's file name even though m.ID was never set; false keeps the
  // given UpdatedAt (see SaveStampsTimes).
  SavedBranchMeta saved = saveBranchMeta(log, m, false);
  ASSERT_FALSE(saved.Err) << saved.Err.message();
  EXPECT_EQ(saved.Meta.ID, "x");
  EXPECT_EQ(testing::TempTree::read(log + ".meta"),
            "{\n"
            "  \"id\": \"x\",\n"
            "  \"name\": \"n \\u0026 \\u003cm\\u003e\",\n"
            "  \"parent_id\": \"p\",\n"
            "  \"fork_turn\": -1,\n"
            "  \"created_at\": \"2024-05-06T07:08:09.12Z\",\n"
            "  \"updated_at\": \"2024-05-06T07:08:10Z\",\n"
            "  \"topic_title\": \"t\"\n"
            "}\n");
  // Only the sidecar is in the directory: the temporary file was moved into place.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path("s"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_THAT(names, ElementsAre("x.jsonl.meta"));
  auto loaded = LoadBranchMeta(log);
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->Name, "n & <m>");
  EXPECT_EQ((*loaded)->ForkTurn, -1);
  // A missing fork_message_index reads back as 0.
  EXPECT_EQ((*loaded)->ForkMessageIndex, 0);
  EXPECT_TRUE((*loaded)->CreatedAt.Equal(m.CreatedAt));
}

TEST(BranchMeta, ReadingFillsTheIdAndReportsFaults) {
  testing::TempTree tmp;
  std::string log = tmp.path("abc.jsonl");
  // A missing sidecar is success with an empty optional, as is an empty log path.
  auto none = LoadBranchMeta(log);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(LoadBranchMeta("")->has_value());

  // An empty id is replaced by the log's name, unknown keys are ignored, a missing updated_at
  // stays zero, and the +01:00 offset survives formatting.
  tmp.write("abc.jsonl.meta", R"({"id":"","name":"kept","unknown":[1,2],"fork_message_index":7,
    "created_at":"2024-01-01T00:00:00+01:00","scope":"project"})");
  auto m = LoadBranchMeta(log);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->ID, "abc");
  EXPECT_EQ((*m)->Name, "kept");
  EXPECT_EQ((*m)->ForkMessageIndex, 7);
  EXPECT_TRUE((*m)->UpdatedAt.IsZero());
  EXPECT_EQ((*m)->DefaultScope(), "project");
  EXPECT_EQ(FormatRFC3339Nano((*m)->CreatedAt), "2024-01-01T00:00:00+01:00");

  // Malformed JSON, a string or fractional fork_turn, an unparsable time and a non-object all fail
  // with the sidecar path in the message.
  for (const char* bad : {"{not json", R"({"fork_turn":"3"})", R"({"fork_turn":1.5})",
                          R"({"created_at":"yesterday"})", "[1]"}) {
    SCOPED_TRACE(bad);
    tmp.write("abc.jsonl.meta", bad);
    auto r = LoadBranchMeta(log);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("decode branch meta " + log + ".meta: "));
  }
  // A sidecar that is a directory is a read error, returned as it is.
  std::string dirLog = tmp.path("d.jsonl");
  // A directory in the sidecar's place gives a read error, not a decode error.
  tmp.mkdir("d.jsonl.meta");
  auto r = LoadBranchMeta(dirLog);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("read " + dirLog + ".meta: "));
}

TEST(BranchMeta, SaveStampsTimes) {
  testing::TempTree tmp;
  std::string log = tmp.path("x.jsonl");
  // The new times must fall between before and after and be in UTC (offset 0), with CreatedAt
  // equal to UpdatedAt.
  StoreTime before = NowUTC();
  ASSERT_TRUE(SaveBranchMeta(log, BranchMeta{}));
  StoreTime after = NowUTC();
  auto m = LoadBranchMeta(log);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_TRUE((*m)->CreatedAt.Equal((*m)->UpdatedAt));
  EXPECT_FALSE((*m)->CreatedAt.Before(before));
  EXPECT_FALSE((*m)->CreatedAt.After(after));
  EXPECT_EQ((*m)->CreatedAt.offset, 0);

  // SaveBranchMeta always touches; saveBranchMeta without touch keeps a set UpdatedAt.
  BranchMeta old;
  old.CreatedAt = at("2020-01-01T00:00:00Z");
  old.UpdatedAt = at("2020-01-02T00:00:00Z");
  ASSERT_FALSE(saveBranchMeta(log, old, false).Err);
  EXPECT_TRUE((*LoadBranchMeta(log))->UpdatedAt.Equal(old.UpdatedAt));
  // Touching keeps the set CreatedAt and moves only UpdatedAt to now.
  ASSERT_TRUE(SaveBranchMeta(log, old));
  auto touched = *LoadBranchMeta(log);
  EXPECT_TRUE(touched->CreatedAt.Equal(old.CreatedAt));
  EXPECT_FALSE(touched->UpdatedAt.Before(before));

  EXPECT_EQ(SaveBranchMeta("", BranchMeta{}).error().message(), "empty session path");
  EXPECT_EQ(EnsureBranchMeta("").error().message(), "empty session path");
  EXPECT_EQ(TouchBranchMeta("").error().message(), "empty session path");
}

TEST(BranchMeta, EnsureAndTouch) {
  testing::TempTree tmp;
  // With no sidecar, Ensure takes created_at from the log's file time with all nanoseconds, and
  // uses it for updated_at too.
  std::string log = writeLog(tmp, "x.jsonl", {Msg("user", "hi")}, "2023-01-02T03:04:05.123456789Z");
  auto made = EnsureBranchMeta(log);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->ID, "x");
  EXPECT_TRUE(made->CreatedAt.Equal(at("2023-01-02T03:04:05.123456789Z")));
  EXPECT_TRUE(made->UpdatedAt.Equal(made->CreatedAt));
  EXPECT_THAT(testing::TempTree::read(log + ".meta"),
              HasSubstr("\"created_at\": \"2023-01-02T03:04:05.123456789Z\""));

  // An existing sidecar is left exactly as it is, bytes and file time.
  std::string custom =
      "{\"id\":\"other\",\"name\":\"kept\",\"topic_id\":\"T\",\"created_at\":"
      "\"2022-01-01T00:00:00Z\",\"updated_at\":\"2022-01-01T00:00:00Z\"}";
  tmp.write("x.jsonl.meta", custom);
  setMtime(log + ".meta", at("2022-06-01T00:00:00Z"));
  // The returned ID is the sidecar's "other", not the log's name "x", and nothing is rewritten.
  auto existing = EnsureBranchMeta(log);
  ASSERT_TRUE(existing);
  EXPECT_EQ(existing->ID, "other");
  EXPECT_EQ(testing::TempTree::read(log + ".meta"), custom);
  EXPECT_TRUE(mtimeOf(log + ".meta").Equal(at("2022-06-01T00:00:00Z")));

  // Touch changes only updated_at.
  StoreTime before = NowUTC();
  ASSERT_TRUE(TouchBranchMeta(log));
  auto touched = *LoadBranchMeta(log);
  EXPECT_EQ(touched->ID, "other");
  EXPECT_EQ(touched->Name, "kept");
  EXPECT_EQ(touched->TopicID, "T");
  EXPECT_TRUE(touched->CreatedAt.Equal(at("2022-01-01T00:00:00Z")));
  EXPECT_FALSE(touched->UpdatedAt.Before(before));

  // A log that does not exist yet gets the current time.
  std::string fresh = tmp.path("new.jsonl");
  // The log file does not exist, so there is no file time to use and the current time is taken.
  auto m = EnsureBranchMeta(fresh);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->CreatedAt.Before(before));

  // A broken sidecar is reported, not replaced.
  tmp.write("x.jsonl.meta", "{");
  // Both fail and the broken bytes stay, so a broken sidecar is never silently overwritten.
  EXPECT_FALSE(EnsureBranchMeta(log));
  EXPECT_FALSE(TouchBranchMeta(log));
  EXPECT_EQ(testing::TempTree::read(log + ".meta"), "{");
}

TEST(Listings, SkipRulesPreviewsAndTurns) {
  testing::TempTree tmp;
  const std::string d = tmp.path("s");
  // eighty fits the preview limit exactly; eightyOne, one code point longer, is cut to its first
  // 77 code points plus an ellipsis, with é counted as one code point though it is two bytes.
  std::string eighty(80, 'x');
  std::string eightyOne = std::string(76, 'y') + "é" + "abcd";  // 81 code points
  writeLog(tmp, "s/a.jsonl",
           {Msg("system", "p"), Msg("user", "  \n"), Msg("assistant", "?"), Msg("user", " hello "),
            Msg("user", "later")});
  writeLog(tmp, "s/b.jsonl", {Msg("user", eighty)}, "2024-01-02T00:00:00Z");
  writeLog(tmp, "s/c.jsonl", {Msg("user", eightyOne)}, "2024-01-03T00:00:00Z");
  writeLog(tmp, "s/no-user.jsonl", {Msg("system", "p"), Msg("assistant", "x")});
  writeLog(tmp, "s/caps.JSONL", {Msg("user", "caps")});
  writeLog(tmp, "s/log.jsonl.bak", {Msg("user", "bak")});
  // Left out of the listing: a log with no user message, the upper-case extension, the .bak file,
  // and a directory named like a log together with the file inside it.
  tmp.mkdir("s/dir.jsonl");
  tmp.write("s/dir.jsonl/inner.jsonl", EncodeLog({Msg("user", "nested")}));
  // Three user messages, then a malformed line: the listing counts what it read.
  std::string broken = tmp.write(
      "s/broken.jsonl", EncodeLog({Msg("user", "one"), Msg("user", "two"), Msg("user", "three")}) +
                            "{oops\n" + EncodeLog({Msg("user", "four")}));
  setMtime(broken, at("2024-01-04T00:00:00Z"));
  std::string handoff =
      "# tarnwick executor handoff\n\nYou are the executor now.\n\nOriginal task:\n  fix the bug  "
      "\n\nPlanner output:\nplan\n";
  writeLog(tmp, "s/h.jsonl", {Msg("user", handoff)}, "2024-01-05T00:00:00Z");

  // Sessions come newest first by file time: h (01-05), broken (01-04), c, b, a (01-01).
  auto sessions = ListSessions(d);
  ASSERT_TRUE(sessions) << sessions.error().message();
  std::vector<std::string> paths;
  for (const auto& s : *sessions) paths.push_back(s.Path.substr(d.size() + 1));
  EXPECT_THAT(paths, ElementsAre("h.jsonl", "broken.jsonl", "c.jsonl", "b.jsonl", "a.jsonl"));
  auto find = [&](const std::string& name) {
    for (const auto& s : *sessions) {
      if (s.Path == d + "/" + name) return s;
    }
    ADD_FAILURE() << name;
    return SessionInfo{};
  };
  // The blank user message is passed over and " hello " is trimmed; Turns counts all three user
  // messages, the blank one included.
  EXPECT_EQ(find("a.jsonl").Preview, "hello");
  EXPECT_EQ(find("a.jsonl").Turns, 3);
  EXPECT_EQ(find("b.jsonl").Preview, eighty);
  EXPECT_EQ(find("c.jsonl").Preview, std::string(76, 'y') + "é…");
  EXPECT_EQ(find("broken.jsonl").Turns, 3);
  // The listing counts the three lines before the bad one, but loading the whole session fails.
  EXPECT_FALSE(LoadSession(broken));
  // For an executor handoff the preview is the trimmed original task, not the message's first
  // line.
  EXPECT_EQ(find("h.jsonl").Preview, "fix the bug");
  SessionInfo a = find("a.jsonl");
  // Without a sidecar the scope is "global" and created_at is the file time.
  EXPECT_EQ(a.Scope, "global");
  EXPECT_TRUE(a.CreatedAt.Equal(at("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(a.ModTime.Equal(a.LastActivityAt));

  // Branches come oldest first by creation time, the reverse of sessions; a's metadata is built in
  // UTC from its file time.
  auto branches = ListBranches(d);
  ASSERT_TRUE(branches);
  std::vector<std::string> ids;
  for (const auto& b : *branches) ids.push_back(b.Meta.ID);
  EXPECT_THAT(ids, ElementsAre("a", "b", "c", "broken", "h"));
  EXPECT_EQ((*branches)[0].Meta.CreatedAt.offset, 0);
  EXPECT_TRUE((*branches)[0].Meta.UpdatedAt.Equal(at("2024-01-01T00:00:00Z")));
  EXPECT_EQ((*branches)[0].Turns, 3);
  EXPECT_EQ((*branches)[0].Preview, "hello");
}

TEST(Listings, SidecarsOrderAndFaults) {
  testing::TempTree tmp;
  const std::string d = tmp.path("s");
  writeLog(tmp, "s/x.jsonl", {Msg("user", "x")}, "2024-03-01T00:00:00Z");
  writeLog(tmp, "s/y.jsonl", {Msg("user", "y")}, "2024-03-01T00:00:00Z");
  writeLog(tmp, "s/z.jsonl", {Msg("user", "z")}, "2024-01-01T00:00:00Z");
  writeLog(tmp, "s/w.jsonl", {Msg("user", "w")}, "2024-01-01T00:00:00Z");
  // z: a sidecar makes it the most recent and project scoped; w: a broken sidecar.
  tmp.write("s/z.jsonl.meta", R"({"id":"zz","created_at":"2023-01-01T00:00:00Z",
    "updated_at":"2024-06-01T00:00:00Z","scope":"project","workspace_root":"/w",
    "topic_id":"t1","topic_title":"Topic"})");
  tmp.write("s/w.jsonl.meta", "not json");
  // y and x share their last activity: ascending path order.
  auto sessions = ListSessions(d);
  ASSERT_TRUE(sessions);
  std::vector<std::string> names;
  for (const auto& s : *sessions) names.push_back(s.Path.substr(d.size() + 1));
  // x and y have the same last activity, so ascending path order decides.
  EXPECT_THAT(names, ElementsAre("z.jsonl", "x.jsonl", "y.jsonl", "w.jsonl"));
  const SessionInfo& z = (*sessions)[0];
  EXPECT_EQ(z.Scope, "project");
  EXPECT_EQ(z.WorkspaceRoot, "/w");
  EXPECT_EQ(z.TopicID, "t1");
  EXPECT_EQ(z.TopicTitle, "Topic");
  EXPECT_TRUE(z.CreatedAt.Equal(at("2023-01-01T00:00:00Z")));
  EXPECT_TRUE(z.LastActivityAt.Equal(at("2024-06-01T00:00:00Z")));
  const SessionInfo& w = (*sessions)[3];
  EXPECT_EQ(w.Scope, "global");
  EXPECT_TRUE(w.LastActivityAt.Equal(at("2024-01-01T00:00:00Z")));

  auto branches = ListBranches(d);
  ASSERT_TRUE(branches);
  std::vector<std::string> ids;
  for (const auto& b : *branches) ids.push_back(b.Meta.ID);
  // zz created first; x and y created at the same instant, by id; w left out.
  EXPECT_THAT(ids, ElementsAre("zz", "x", "y"));
  EXPECT_EQ((*branches)[0].Meta.DefaultScope(), "project");

  // Zero sidecar times fall back to the file's time in the session listing.
  tmp.write("s/x.jsonl.meta", R"({"name":"only a name"})");
  auto again = ListSessions(d);
  ASSERT_TRUE(again);
  for (const auto& s : *again) {
    if (s.Path == d + "/x.jsonl") {
      EXPECT_TRUE(s.CreatedAt.Equal(at("2024-03-01T00:00:00Z")));
    }
  }
  // Listing never writes a sidecar.
  EXPECT_FALSE(testing::TempTree::exists(d + "/y.jsonl.meta"));
}

TEST(Listings, MissingAndUnreadableDirectories) {
  testing::TempTree tmp;
  // A missing directory is an empty listing, not an error; a regular file in its place is an
  // error.
  auto none = ListSessions(tmp.path("nope"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(ListBranches(tmp.path("nope"))->empty());
  std::string file = tmp.write("file", "x");
  auto bad = ListSessions(file);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("open " + file + ": not a directory"));
  EXPECT_FALSE(ListBranches(file));
}

TEST(Listings, BranchInfoJson) {
  BranchInfo info;
  info.Meta.ID = "b";
  info.Meta.ForkMessageIndex = 4;
  info.Meta.CreatedAt = at("2024-01-01T00:00:00Z");
  info.Meta.UpdatedAt = at("2024-01-01T00:00:01.5Z");
  info.Path = "/s/b.jsonl";
  info.ModTime = at("2024-01-01T02:00:00+02:00");
  info.Preview = "a<b";
  info.Turns = 2;
  // Metadata keys are snake_case while BranchInfo's own keys keep their field names; empty and
  // zero fields are left out, ModTime keeps its +02:00 offset, and < is escaped.
  EXPECT_EQ(EncodeBranchInfo(info),
            "{\"id\":\"b\",\"fork_message_index\":4,\"created_at\":\"2024-01-01T00:00:00Z\","
            "\"updated_at\":\"2024-01-01T00:00:01.5Z\",\"Path\":\"/s/b.jsonl\",\"ModTime\":"
            "\"2024-01-01T02:00:00+02:00\",\"Preview\":\"a\\u003cb\",\"Turns\":2}");
}

}  // namespace
}  // namespace tarnwick::agent
