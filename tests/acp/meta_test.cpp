// The session metadata store over real files: paths, exact bytes, reading, writing through
// a temporary file, listing, loaded sessions, titles and removal.
#include "acp/meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/subagent_store.h"
#include "base/store_time.h"
#include "support/file_size_limit.h"
#include "support/temp_tree.h"

namespace tarnwick::acp {
namespace {

using ::tarnwick::testing::TempTree;

// A bad text is reported, and a zero StoreTime is returned so the test keeps running.
base::StoreTime parsed(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::StoreTime{};
}

provider::Message msg(std::string_view role, provider::Content content) {
  provider::Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

// Names starting with ".acp-session." are the save's temporary files; the tests check that none is
// left behind.
std::vector<std::string> tempFilesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".acp-session.")) out.push_back(name);
  }
  return out;
}

// lstat looks at the path itself, so a symlink or a FIFO counts without being followed or opened.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(MetaPaths, DerivedFromTheTranscript) {
  struct Case {
    std::string got, want;
  };
  // A final ".jsonl" is swapped for the new suffix; any other name gets the suffix appended, and
  // dots in directory names are left alone. The session id is the base name minus ".jsonl". An
  // empty transcript path gives an empty metadata path.
  const Case cases[] = {
      {acpMetaPath("/s/abc.jsonl"), "/s/abc.acp.json"},
      {acpMetaPath("/s/a.b.jsonl"), "/s/a.b.acp.json"},
      {acpMetaPath("/s.d/abc"), "/s.d/abc.acp.json"},
      {acpMetaPath("C:\\s.d\\abc"), "C:\\s.d\\abc.acp.json"},
      {acpMetaPath(""), ""},
      {checkpointPath("/s/abc.jsonl"), "/s/abc.ckpt"},
      {checkpointPath("/s/abc.log"), "/s/abc.log.ckpt"},
      {sessionIDFromTranscript("/s/abc.jsonl"), "abc"},
      {sessionIDFromTranscript("/s/a.b.jsonl"), "a.b"},
      {sessionIDFromTranscript("abc"), "abc"},
      {transcriptPath("/s", "abc"), "/s/abc.jsonl"},
      {transcriptPath("/s/", "x-1"), "/s/x-1.jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MetaFile, ExactBytesAndTimes) {
  acpSessionMeta full{"s1", "/w", "Fix <it> & go", parsed("2026-01-02T03:04:05.100+02:00"),
                      parsed("2026-01-02T03:04:06Z")};
  // The output uses a fixed member order, a two-space indent and a final line feed. <, > and & are
  // escaped. Trailing zeros of a fraction are dropped (.100 becomes .1), while the zone offset is
  // kept as written.
  EXPECT_EQ(encodeACPMeta(full),
            "{\n"
            "  \"sessionId\": \"s1\",\n"
            "  \"cwd\": \"/w\",\n"
            "  \"title\": \"Fix \\u003cit\\u003e \\u0026 go\",\n"
            "  \"createdAt\": \"2026-01-02T03:04:05.1+02:00\",\n"
            "  \"updatedAt\": \"2026-01-02T03:04:06Z\"\n"
            "}\n");
  acpSessionMeta untitled{"s2", "/w", "", parsed("2026-01-02T03:04:05.123456789Z"),
                          parsed("2026-01-02T03:04:05.000000001Z")};
  // An empty title leaves out the title member. Fractions keep as many of their nine digits as
  // they need.
  EXPECT_EQ(encodeACPMeta(untitled),
            "{\n"
            "  \"sessionId\": \"s2\",\n"
            "  \"cwd\": \"/w\",\n"
            "  \"createdAt\": \"2026-01-02T03:04:05.123456789Z\",\n"
            "  \"updatedAt\": \"2026-01-02T03:04:05.000000001Z\"\n"
            "}\n");
}

TEST(MetaFile, UntitledRecordIsWrittenBackUntitledWithItsOffsets) {
  TempTree t;
  std::string transcript = t.write("s/abc.jsonl", "");
  std::string stored =
      "{\"sessionId\":\"abc\",\"cwd\":\"/w\",\"extra\":[1],"
      "\"createdAt\":\"2026-03-04T05:06:07.5-07:00\",\"updatedAt\":\"2026-03-04T05:06:08-07:00\"}";
  t.write("s/abc.acp.json", stored);
  auto m = loadACPMeta(transcript);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(m->has_value());
  // Rewriting drops the unknown "extra" member, keeps the -07:00 offsets and turns compact text
  // into the indented form.
  ASSERT_TRUE(saveACPMeta(transcript, **m));
  EXPECT_EQ(t.read(t.path("s/abc.acp.json")),
            "{\n"
            "  \"sessionId\": \"abc\",\n"
            "  \"cwd\": \"/w\",\n"
            "  \"createdAt\": \"2026-03-04T05:06:07.5-07:00\",\n"
            "  \"updatedAt\": \"2026-03-04T05:06:08-07:00\"\n"
            "}\n");
}

TEST(MetaFile, SaveFillsGapsAndMakesDirectories) {
  TempTree t;
  std::string transcript = t.path("deep/er/abc.jsonl");
  base::StoreTime before = base::NowUTC();
  // An empty session id is filled from the transcript's name. Zero times are set to a single
  // current time, and missing directories are made.
  ASSERT_TRUE(saveACPMeta(transcript, acpSessionMeta{"", "/w", "", {}, {}}));
  auto m = loadACPMeta(transcript);
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->sessionId, "abc");
  EXPECT_TRUE((*m)->createdAt.Equal((*m)->updatedAt));
  EXPECT_FALSE((*m)->createdAt.Before(before));
  std::string text = t.read(t.path("deep/er/abc.acp.json"));
  EXPECT_EQ(text.find("title"), std::string::npos) << text;
  // The createdAt value ends in "Z", so filled-in times are written in UTC.
  EXPECT_NE(text.find("Z\",\n  \"updatedAt\""), std::string::npos) << "UTC times: " << text;
  EXPECT_TRUE(tempFilesIn(t.path("deep/er")).empty());
  // Nothing at all without a transcript path.
  EXPECT_TRUE(saveACPMeta("", acpSessionMeta{"x", "/w", "", {}, {}}));
}

TEST(MetaFile, FailedWriteOntoADirectoryLeavesNoTemporaryFile) {
  TempTree t;
  std::string transcript = t.path("s/abc.jsonl");
  // Putting a non-empty directory where the record goes makes the save fail when the finished file
  // is put in place.
  t.mkdir("s/abc.acp.json/inside");
  auto st = saveACPMeta(transcript, acpSessionMeta{"abc", "/w", "", {}, {}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("abc.acp.json"), std::string::npos) << st.error().message();
  EXPECT_TRUE(tempFilesIn(t.path("s")).empty());
  EXPECT_TRUE(exists(t.path("s/abc.acp.json/inside")));
}

TEST(MetaFile, FailedWriteKeepsTheEarlierFileWhole) {
  TempTree t;
  std::string transcript = t.path("s/abc.jsonl");
  ASSERT_TRUE(saveACPMeta(transcript, acpSessionMeta{"abc", "/w", "old", {}, {}}));
  std::string good = t.read(t.path("s/abc.acp.json"));
  // A title far longer than the file size limit makes the temporary file's write fail.
  int code = ::tarnwick::testing::ExitCodeUnderFileSizeLimit(4096, [&] {
    auto st =
        saveACPMeta(transcript, acpSessionMeta{"abc", "/w", std::string(64 << 10, 'x'), {}, {}});
    return st ? 0 : 7;
  });
  EXPECT_EQ(code, 7);
  // The earlier record stays byte for byte intact because the new text is written to a separate
  // temporary file.
  EXPECT_EQ(t.read(t.path("s/abc.acp.json")), good);
  EXPECT_TRUE(tempFilesIn(t.path("s")).empty());
}

// Loading returns an error, success with no record, or success with a record. A missing file is
// not an error, and "null" counts as a found record.
TEST(MetaFile, LoadCases) {
  TempTree t;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool found;
    std::string errPrefix;  // empty: no error
  };
  const Case cases[] = {
      {"missing", nullptr, false, ""},
      {"null record", "null", true, ""},
      {"not JSON", "{oops", false, "decode ACP session metadata "},
      {"wrong member type", R"({"cwd":5})", false, "decode ACP session metadata "},
      {"bad time", R"({"cwd":"/w","createdAt":"yesterday"})", false,
       "decode ACP session metadata "},
      {"time not text", R"({"cwd":"/w","updatedAt":12})", false, "decode ACP session metadata "},
      {"array", "[]", false, "decode ACP session metadata "},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string transcript = t.path("l" + std::to_string(i) + ".jsonl");
    // The counter gives each case its own pair of file names.
    std::string metaPath = t.path("l" + std::to_string(i++) + ".acp.json");
    // write takes a path relative to the root, so the root and its slash are stripped.
    if (c.content) t.write(metaPath.substr(t.root().size() + 1), c.content);
    auto m = loadACPMeta(transcript);
    if (!c.errPrefix.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_TRUE(m.error().message().starts_with(c.errPrefix + metaPath + ": "))
          << c.name << ": " << m.error().message();
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->has_value(), c.found) << c.name;
  }
  // A FIFO in the file's place fails at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo(t.path("fifo.acp.json").c_str(), 0600), 0);
  auto fifo = loadACPMeta(t.path("fifo.jsonl"));
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().message().find("not a regular file"), std::string::npos);
  // An empty transcript path means there is no record, which is not an error.
  EXPECT_FALSE(loadACPMeta("").value().has_value());
}

// Only "good" and "y" qualify. A record with no transcript, one that does not decode, one with an
// empty cwd, one whose transcript is a directory and one that is itself a directory are all
// skipped. "y" gets its id from the file name.
TEST(MetaList, SkipsWhatCannotBeListed) {
  TempTree t;
  std::string dir = t.mkdir("s");
  const char* good = R"({"sessionId":"good","cwd":"/w","updatedAt":"2026-01-01T00:00:00Z"})";
  t.write("s/good.jsonl", "");
  t.write("s/good.acp.json", good);
  t.write("s/orphan.acp.json", R"({"sessionId":"orphan","cwd":"/w"})");  // no transcript
  t.write("s/broken.jsonl", "");
  t.write("s/broken.acp.json", "{not json");
  t.write("s/nocwd.jsonl", "");
  t.write("s/nocwd.acp.json", R"({"sessionId":"nocwd","cwd":""})");
  t.write("s/y.jsonl", "");
  t.write("s/y.acp.json", R"({"cwd":"/w"})");
  t.mkdir("s/dirlog.jsonl");
  t.write("s/dirlog.acp.json", R"({"cwd":"/w"})");  // its transcript is a directory
  t.mkdir("s/folder.acp.json");
  t.write("s/folder.jsonl", "");
  t.write("s/other.txt", "x");
  auto list = listACPMetas(dir);
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.sessionId);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "y"}));
  EXPECT_EQ(t.read(t.path("s/broken.acp.json")), "{not json")
      << "an unreadable record is left alone";

  // A missing directory lists as empty, but a plain file given as the directory is an error.
  auto none = listACPMetas(t.path("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(listACPMetas(t.path("s/other.txt")));
}

TEST(MetaLoaded, FreshRecordFromTheLog) {
  TempTree t;
  std::string transcript = t.write("s/abc.jsonl", "{}\n");
  // Only the modification time, 1700000000.25 s, matters: both record times below come from it.
  // The access time is set to something else.
  timespec times[2] = {{1700000000, 5}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, transcript.c_str(), times, 0), 0);
  std::vector<provider::Message> history = {msg("system", "sys"), msg("user", "  \n "),
                                            msg("user", "Fix\nthe  build"), msg("user", "later")};
  auto m = metadataForLoadedSession(transcript, "abc", "/w", history);
  EXPECT_EQ(m.sessionId, "abc");
  EXPECT_EQ(m.cwd, "/w");
  EXPECT_EQ(m.title, "Fix the build");
  EXPECT_EQ(formatMetaTime(m.createdAt), "2023-11-14T22:13:20.25Z");
  EXPECT_EQ(formatMetaTime(m.updatedAt), "2023-11-14T22:13:20.25Z");
  EXPECT_FALSE(exists(t.path("s/abc.acp.json"))) << "nothing is written";

  // Without a log to examine, both times are now.
  base::StoreTime before = base::NowUTC();
  // No log and an empty history give an empty title, and both times set to one current time.
  auto gone = metadataForLoadedSession(t.path("s/none.jsonl"), "none", "/w", {});
  EXPECT_FALSE(gone.createdAt.Before(before));
  EXPECT_TRUE(gone.createdAt.Equal(gone.updatedAt));
  EXPECT_EQ(gone.title, "");
}

TEST(MetaLoaded, StoredRecordWithGapsFilled) {
  TempTree t;
  std::string transcript = t.write("s/abc.jsonl", "{}\n");
  t.write("s/abc.acp.json", R"({"cwd":"/stored","createdAt":"2026-01-02T03:04:05+01:00"})");
  std::vector<provider::Message> history = {msg("user", "hello there")};
  struct Case {
    std::string cwd, wantCwd;
  };
  for (const Case& c : {Case{"", "/stored"}, Case{"/given", "/given"}}) {
    // A non-empty cwd argument wins over the stored one, and an empty one falls back to it. The
    // missing updatedAt takes the stored createdAt, and the title comes from the history.
    auto m = metadataForLoadedSession(transcript, "abc", c.cwd, history);
    EXPECT_EQ(m.sessionId, "abc");
    EXPECT_EQ(m.cwd, c.wantCwd);
    EXPECT_EQ(m.title, "hello there");
    EXPECT_EQ(formatMetaTime(m.createdAt), "2026-01-02T03:04:05+01:00");
    EXPECT_EQ(formatMetaTime(m.updatedAt), "2026-01-02T03:04:05+01:00");
  }
}

TEST(MetaTitles, PreviewTitle) {
  std::string line(33, 'a');
  // Two lines of 33 a's and one of 32 b's, joined by line feeds, make 100 characters. After the
  // line feeds become spaces, the first 77 characters end with 9 b's, followed by "...".
  std::string hundred = line + "\n" + line + "\n" + std::string(32, 'b');  // 100 characters
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "é";
  struct Case {
    std::string in, want;
  };
  // Up to 80 characters are kept whole; anything longer is cut to 77 plus "...". Characters are
  // counted rather than bytes, which is why the two-byte é case cuts at 77 * 2 bytes. Runs of
  // whitespace collapse to one space and the ends are trimmed.
  const Case cases[] = {
      {hundred, line + " " + line + " " + std::string(9, 'b') + "..."},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::string(77, 'x') + "..."},
      {e80, e80},
      {e80 + "é", e80.substr(0, 77 * 2) + "..."},
      {"  one\t\ttwo \r\n three  ", "one two three"},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(previewTitle(c.in), c.want) << c.in;
}

TEST(MetaTitles, FromHistoryAndInfo) {
  std::vector<provider::ContentPart> parts = {{"image_url", "", provider::ImageURL{"u"}},
                                              {"text", "from parts", std::nullopt}};
  // Assistant messages are passed over, and in multipart content only text parts count, so the
  // image part is skipped.
  EXPECT_EQ(titleFromHistory({msg("assistant", "no"), msg("user", provider::Content(parts))}),
            "from parts");
  EXPECT_EQ(titleFromHistory({msg("assistant", "only")}), "");

  acpSessionMeta m{"s1", "/w", "T", parsed("2026-01-01T00:00:00Z"), {}};
  // A zero updatedAt gives an empty string, and with no meta argument _meta stays null.
  SessionInfo unset = m.info();
  EXPECT_EQ(unset.updatedAt, "");
  EXPECT_TRUE(unset.meta.is_null());
  m.updatedAt = parsed("2026-01-02T03:04:05.120+05:30");
  SessionInfo set = m.info(nlohmann::json{{"messageCount", 2}});
  EXPECT_EQ(
      Encode(set),
      R"({"sessionId":"s1","cwd":"/w","title":"T","updatedAt":"2026-01-02T03:04:05.12+05:30",)"
      R"("_meta":{"messageCount":2}})");
}

TEST(MetaDelete, RemovesEveryFileOfTheSession) {
  TempTree t;
  std::string dir = t.mkdir("s");
  std::string transcript = t.write("s/abc.jsonl", "{}\n");
  t.write("s/abc.jsonl.meta", "{}");
  t.write("s/abc.acp.json", "{}");
  t.write("s/abc.ckpt/deep/file", "x");
  t.write("s/other.jsonl", "{}\n");
  // Makes a completed subagent run whose parent is session "abc", so the test can check that
  // deleting the session removes it too.
  auto store = agent::NewSubagentStoreForLogDir(dir);
  agent::SubagentSpec spec{"task", "task", "/w", "abc", "call-1", "sys", nullptr, "m", ""};
  auto run = store->PrepareFresh(spec);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(store->SaveCompleted(run->get()));
  auto before = agent::ListSubagentsByParent(dir, "abc");
  ASSERT_TRUE(before && before->size() == 1u);

  // Removes the transcript, its ".meta" file, the record, the whole checkpoint directory tree and
  // the session's subagent runs, while other sessions stay.
  ASSERT_TRUE(deleteSessionFiles(transcript));
  for (const char* gone : {"s/abc.jsonl", "s/abc.jsonl.meta", "s/abc.acp.json", "s/abc.ckpt"}) {
    EXPECT_FALSE(exists(t.path(gone))) << gone;
  }
  EXPECT_TRUE(exists(t.path("s/other.jsonl")));
  auto after = agent::ListSubagentsByParent(dir, "abc");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  // Everything already gone: still a success.
  EXPECT_TRUE(deleteSessionFiles(transcript));
}

TEST(MetaDelete, StopsAtTheFirstFailure) {
  TempTree t;
  std::string transcript = t.write("s/abc.jsonl", "{}\n");
  t.write("s/abc.jsonl.meta/blocker", "x");  // a non-empty directory cannot be removed
  t.write("s/abc.acp.json", "{}");
  // The transcript is removed first. The ".jsonl.meta" directory then fails, and the record after
  // it is left as it was.
  auto st = deleteSessionFiles(transcript);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("abc.jsonl.meta"), std::string::npos) << st.error().message();
  EXPECT_FALSE(exists(transcript)) << "what was removed before stays removed";
  EXPECT_TRUE(exists(t.path("s/abc.acp.json"))) << "nothing after the failure is touched";
}

}  // namespace
}  // namespace tarnwick::acp
