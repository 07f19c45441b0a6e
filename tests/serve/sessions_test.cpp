/*
 * Tests the session side of the serve server: the JSON encoders for history and session lists, and
 * the preview read from a log file. It also covers the lexical check that a path lies under the
 * session directory, listing with titles asked of a title model and cached beside the logs, and
 * the resume and delete handlers with their refusals. Handler tests call listSessions,
 * resumeSession and deleteSession directly on the Server that the ServeTest fixture's Start
 * returns, after WriteConfig has written the config. The HTTP tests then call Listen for a port
 * and go through the real routes. Each refusal case also checks that the current session and the
 * files on disk stay as they were.
 */
#include "serve/sessions.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <future>

#include "agent/log_file.h"
#include "serve/titles.h"
#include "serve_fixture.h"
#include "server_fixture.h"

namespace tarnwick::serve {
namespace {

using testutil::ServeTest;
using namespace std::chrono_literals;

// Builds one log line. The content goes into the JSON string unescaped, so callers pass text that
// is already valid there, as the handoff's \\n escapes are.
std::string line(std::string_view role, std::string_view content) {
  return "{\"role\":\"" + std::string(role) + "\",\"content\":\"" + std::string(content) + "\"}\n";
}

TEST(EncodeHistory, EachRoleWithItsOwnFields) {
  provider::Message sys{.Role = "system", .Content = std::string("be brief")};
  provider::Message user{.Role = "user", .Content = std::vector<provider::ContentPart>{
                                             {.Type = "text", .Text = "a <b> & c"}}};
  provider::Message asst{.Role = "assistant", .Content = std::string("calling")};
  asst.ReasoningContent = "think";
  asst.ToolCalls = {{"c1", "read_file", "{\"path\":\"x\"}"}};
  // The assistant's ToolCallID and the tool message's ReasoningContent do not appear in the
  // output: each role carries only its own fields.
  asst.ToolCallID = "ignored";
  provider::Message tool{.Role = "tool", .Content = std::string("data")};
  tool.ToolCallID = "c1";
  tool.Name = "read_file";
  tool.ReasoningContent = "ignored";
  provider::Message bare{.Role = "assistant"};
  EXPECT_EQ(EncodeHistory({sys, user, asst, tool, bare}),
            R"([{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"a \u003cb\u003e \u0026 c"},)"
            R"({"role":"assistant","content":"calling","reasoning":"think","toolCalls":[)"
            R"({"id":"c1","name":"read_file","arguments":"{\"path\":\"x\"}"}]},)"
            R"({"role":"tool","content":"data","toolCallId":"c1","toolName":"read_file"},)"
            R"({"role":"assistant","content":""}])");
  EXPECT_EQ(EncodeHistory({}), "[]");
}

TEST(EncodeSessions, OmitsEmptyFieldsAndIsNeverNull) {
  // An empty list encodes as [] rather than null. An empty title, zero turns and current false are
  // left out.
  EXPECT_EQ(EncodeSessions({}), "[]");
  EXPECT_EQ(EncodeSessions({{"b", "/s/b.jsonl", "T", 2, true}, {"a", "/s/a.jsonl", "", 0, false}}),
            R"([{"name":"b","path":"/s/b.jsonl","title":"T","turns":2,"current":true},)"
            R"({"name":"a","path":"/s/a.jsonl"}])");
}

TEST(PreviewSessionFile, ReadsUntilTheFirstValueThatIsNotAPlainMessage) {
  // The \\n pairs put JSON escape sequences into the log line, and these decode to real newlines.
  // The preview takes the task line after "Original task:" as the text, here port the parser.
  std::string handoff =
      "# tarnwick executor handoff\\n\\nOriginal task:\\nport the parser\\n\\nPlanner output:\\n1. read it";
  struct Case {
    std::string name;
    std::string content;
    std::string text;
    int64_t turns;
  };
  // turns counts user messages read before the first line that is not a message with string or
  // null content; a blank or null user message still counts. text is the first user content that
  // is not blank. A first line that is broken or not a message gives 0 turns and empty text.
  const Case cases[] = {
      {"first user blank, second has text",
       line("system", "s") + line("user", "  ") + line("assistant", "?") + line("user", "real one"),
       "real one", 2},
      {"content parts end the count",
       line("user", "one") +
           R"({"role":"user","content":[{"type":"text","text":"two"}]})" "\n" + line("user", "three"),
       "one", 1},
      {"a damaged line ends it", line("user", "one") + "{\"role\":\n" + line("user", "two"), "one", 1},
      {"damaged at once", "not json\n" + line("user", "x"), "", 0},
      {"a handoff gives its task", line("user", handoff), "port the parser", 1},
      {"other keys ignored, case-insensitive keys",
       R"({"ROLE":"user","Content":"hi","extra":[1,2]})" "\n", "hi", 1},
      {"a number as content ends it", R"({"role":"user","content":5})" "\n", "", 0},
      {"null content is empty", R"({"role":"user","content":null})" "\n" + line("user", "b"), "b", 2},
      {"empty file", "", "", 0},
  };
  tarnwick::testing::TempTree tmp;
  for (const Case& c : cases) {
    std::string p = tmp.write("log.jsonl", c.content);
    sessionPreview got = previewSessionFile(p);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.turns, c.turns) << c.name;
  }
  // A missing file gives 0 turns rather than failing.
  EXPECT_EQ(previewSessionFile(tmp.path("missing.jsonl")).turns, 0);
  // A FIFO with no writer would block a plain open for reading, so the preview has to return
  // without waiting.
  ASSERT_EQ(::mkfifo(tmp.path("fifo.jsonl").c_str(), 0600), 0);
  sessionPreview fifo = previewSessionFile(tmp.path("fifo.jsonl"));  // must not block
  EXPECT_EQ(fifo.turns, 0);
}

TEST(InsideDir, OnlyPathsStrictlyBelowTheDirectory) {
  // relPath is lexical. insideDir is true only when the relative path is neither "." nor starts
  // with a ".." step. So the directory itself, its parents and a sibling such as /s2 are outside,
  // while a name like "..a" directly below is inside.
  const std::tuple<std::string, std::string, std::string, bool> cases[] = {
      {"/s", "/s/a.jsonl", "a.jsonl", true},
      {"/s", "/s/sub/a.jsonl", "sub/a.jsonl", true},
      {"/s", "/s", ".", false},
      {"/s", "/", "..", false},
      {"/s", "/t/a.jsonl", "../t/a.jsonl", false},
      {"/s", "/s2/a.jsonl", "../s2/a.jsonl", false},
      {"/s/x", "/s/..a", "../..a", false},
      {"/s", "/s/..a", "..a", true},
      {"/", "/a.jsonl", "a.jsonl", true},
  };
  for (const auto& [dir, target, rel, inside] : cases) {
    EXPECT_EQ(relPath(dir, target), rel) << dir << " " << target;
    EXPECT_EQ(insideDir(dir, target), inside) << dir << " " << target;
  }
}

class Sessions : public ServeTest {
 protected:
  // Writes a log straight into the session directory, under the same path the tests build from
  // SessionDir.
  std::string Log(const std::string& name, const std::string& content) {
    return tmp_.write("xdg/tarnwick/sessions/" + name + ".jsonl", content);
  }
  void SetMod(const std::string& path, int64_t sec) {
    // utimes sets access and modification time; both get sec, with zero microseconds.
    struct timeval tv[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  }
};

TEST_F(Sessions, EmptyOrMissingDirectoryListsNothing) {
  WriteConfig();
  Server& s = Start("", /*withLog=*/false);
  // With no sessions directory at all, and then with an empty one, the listing encodes as [].
  EXPECT_EQ(EncodeSessions(listSessions(s, base::Context())), "[]");
  tmp_.mkdir("xdg/tarnwick/sessions");
  EXPECT_EQ(EncodeSessions(listSessions(s, base::Context())), "[]");
}

TEST_F(Sessions, ListedNewestFirstWithPreviewTitlesWithoutATitleModel) {
  WriteConfig();
  std::string sixty(60, 'q');
  std::string fifty(50, 'f');
  Log("20250101-000000.000000001-m1", line("system", "s") + line("user", sixty));
  Log("20250102-000000.000000001-m1", line("user", fifty) + line("assistant", "a") + line("user", "b"));
  // A damaged log is still listed, with no title and no turns, so both are omitted. notes.txt and
  // the directory named dir.jsonl are not listed.
  Log("20250103-000000.000000001-m1", "{broken\n");
  tmp_.write("xdg/tarnwick/sessions/notes.txt", "x");
  tmp_.mkdir("xdg/tarnwick/sessions/dir.jsonl");
  Server& s = Start("", false);
  // Marks the second log as current, so only it carries "current":true.
  s.ctl()->SetSessionPath(SessionDir() + "/20250102-000000.000000001-m1.jsonl");
  auto list = listSessions(s, base::Context());
  std::string dir = SessionDir();
  // Newest first, which is the order of both names and write times here. The 50-character message
  // is kept whole, while the 60-character one becomes 47 characters plus "...", 50 in all. turns
  // counts user lines: 2 for the second log, and 1 for the first, whose system line does not
  // count.
  EXPECT_EQ(EncodeSessions(list),
            "[{\"name\":\"20250103-000000.000000001-m1\",\"path\":\"" + dir +
                "/20250103-000000.000000001-m1.jsonl\"},"
                "{\"name\":\"20250102-000000.000000001-m1\",\"path\":\"" + dir +
                "/20250102-000000.000000001-m1.jsonl\",\"title\":\"" + fifty +
                "\",\"turns\":2,\"current\":true},"
                "{\"name\":\"20250101-000000.000000001-m1\",\"path\":\"" + dir +
                "/20250101-000000.000000001-m1.jsonl\",\"title\":\"" + std::string(47, 'q') +
                "...\",\"turns\":1}]");
  // With no title model configured, no titles cache file is written.
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(dir + "/.session-titles.json"));
}

class Titles : public Sessions {
 protected:
  // The title model's provider at the scripted server, beside p1.
  void WriteTitleConfig(const std::string& defaultModel) {
    // The default model decides which provider is served; titles come from zelk's qwen model.
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"" + defaultModel +
                   "\"\n\n[codegraph]\nenabled = false\n\n[lsp]\nenabled = false\n" +
                   Provider("zelk", "qwen/qwen3.6-35b") + Provider("p1", "m1"));
  }
};

TEST_F(Titles, MadeOnceAndAgainOnlyForALogThatChanged) {
  WriteTitleConfig("zelk/qwen/qwen3.6-35b");
  // The scripted answer is wrapped in single quotes, which are stripped from the stored title.
  Answer("zelk", "'Generated Title'");
  std::string a = Log("a", line("user", "first log"));
  std::string b = Log("b", line("user", "second log"));
  SetMod(a, 1000);
  SetMod(b, 2000);
  Server& s = Start();
  auto list = listSessions(s, base::Context());
  // The first listing sends one request for each of the two logs.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].title, "Generated Title");
  EXPECT_EQ(list[1].title, "Generated Title");
  EXPECT_EQ(ChatRequests("zelk").size(), 2u);

  listSessions(s, base::Context());
  EXPECT_EQ(ChatRequests("zelk").size(), 2u);  // nothing changed: all cached

  // A new modification time makes only a's cache entry stale, so exactly one more request goes
  // out, carrying the first log's text.
  SetMod(a, 3000);
  listSessions(s, base::Context());
  auto sent = ChatRequests("zelk");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[2].body.find("first log"), std::string::npos);

  std::string cache = SessionDir() + "/.session-titles.json";
  // mod is the modification time in nanoseconds: SetMod(a, 3000) becomes 3000000000000, and b's
  // 2000 seconds become 2000000000000. Keys are file names within the session directory.
  EXPECT_EQ(tarnwick::testing::TempTree::read(cache),
            R"({"a.jsonl":{"title":"Generated Title","mod":3000000000000},)"
            R"("b.jsonl":{"title":"Generated Title","mod":2000000000000}})");
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The cache is written with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Titles are asked for oldest name first, and the list then answered newest first: with a
// title model so slow that the listing's context ends during the second request, the
// oldest log is the one that got its title.
TEST_F(Titles, AskedInAscendingNameOrderThenListedNewestFirst) {
  WriteTitleConfig("zelk/qwen/qwen3.6-35b");
  Log("20250101-000000.000000001-m1", line("user", "first log"));
  Log("20250102-000000.000000001-m1", line("user", "second log"));
  Log("20250103-000000.000000001-m1", line("user", "third log"));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<int> asked{0};
  // Every title request lands on this route. Counting them lets the second request cancel the
  // listing's context while it is in flight.
  model_.Route("POST", testutil::ChatPath("zelk"),
               [&asked, cancel = cancel](const testsupport::RecordedRequest&) {
                 // The second title request outlives the listing.
                 if (++asked == 2) cancel();
                 return testsupport::ChatTurn().Text("Made Title").Response();
               });
  Server& s = Start("", false);
  auto list = listSessions(s, ctx);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "20250103-000000.000000001-m1");
  EXPECT_EQ(list[1].name, "20250102-000000.000000001-m1");
  EXPECT_EQ(list[2].name, "20250101-000000.000000001-m1");
  EXPECT_EQ(list[0].title, "third log");
  EXPECT_EQ(list[1].title, "second log");
  // Logs whose title was not made fall back to their preview text. Only the oldest, asked first,
  // got a generated title before the cancel.
  EXPECT_EQ(list[2].title, "Made Title");
  auto sent = ChatRequests("zelk");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_NE(sent[0].body.find("first log"), std::string::npos) << sent[0].body;
  EXPECT_NE(sent[1].body.find("second log"), std::string::npos) << sent[1].body;

  // A listing that is not cut short titles the rest, again oldest first.
  auto [full, stop] = base::WithCancel(base::Context());
  list = listSessions(s, full);
  stop();
  EXPECT_EQ(list[0].title, "Made Title");
  EXPECT_EQ(list[1].title, "Made Title");
  sent = ChatRequests("zelk");
  ASSERT_GE(sent.size(), 4u);
  // The first log's title was cached, so the two new requests are for the second log and then the
  // third.
  EXPECT_NE(sent[sent.size() - 2].body.find("second log"), std::string::npos);
  EXPECT_NE(sent.back().body.find("third log"), std::string::npos);
}

TEST_F(Titles, NoTitleRequestWhileTheServedModelIsOnAnotherProvider) {
  // The served model is on p1, so no log text is sent to zelk and the preview text serves as the
  // title.
  WriteTitleConfig("p1/m1");
  Answer("zelk", "Generated Title");
  Log("a", line("user", "a private first message"));
  Server& s = Start();
  auto list = listSessions(s, base::Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "a private first message");
  EXPECT_TRUE(ChatRequests("zelk").empty());

  // Serving the title model's provider lets titles be asked for.
  ASSERT_TRUE(s.switchModel(base::Context(), "zelk/qwen/qwen3.6-35b"));
  list = listSessions(s, base::Context());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "Generated Title");
  EXPECT_EQ(ChatRequests("zelk").size(), 1u);
}

TEST_F(Sessions, ResumeLoadsALogOfTheSessionDirectory) {
  WriteConfig();
  std::string other =
      Log("other", line("system", "s") + line("user", "old question") + line("assistant", "old answer"));
  Server& s = Start();
  ASSERT_TRUE(Turn("current question"));
  std::string current = s.ctl()->SessionPath();
  // The upper-case key PATH is accepted; the value is an absolute path inside the session
  // directory.
  auto r = resumeSession(s, R"({"PATH":")" + other + R"("})");
  EXPECT_EQ(r.status, 204) << r.error;
  EXPECT_EQ(s.ctl()->SessionPath(), other);
  std::string history = EncodeHistory(s.ctl()->History());
  EXPECT_NE(history.find("old answer"), std::string::npos);
  // The history is replaced by the resumed log, not merged with it.
  EXPECT_EQ(history.find("current question"), std::string::npos);
  // The conversation left was saved first.
  EXPECT_NE(tarnwick::testing::TempTree::read(current).find("current question"), std::string::npos);
}

TEST_F(Sessions, ResumeRefusesBadBodiesAndPathsOutsideTheDirectoryAndChangesNothing) {
  WriteConfig();
  std::string outside = tmp_.write("elsewhere/x.jsonl", line("user", "outside"));
  std::string dir = SessionDir();
  std::string cache = tmp_.write("xdg/tarnwick/sessions/.session-titles.json", "{}");
  std::string cut = Log("cut", line("user", "whole") + "{\"role\":\"us");
  std::string notJSONL = tmp_.write("xdg/tarnwick/sessions/x.json", line("user", "x"));
  Server& s = Start();
  ASSERT_TRUE(Turn("keep me"));
  std::string current = s.ctl()->SessionPath();
  std::string log = tarnwick::testing::TempTree::read(current);
  // Checks run in this order. An unusable body gives missing path. A target outside the directory,
  // including the directory itself or one reached by a .. step, gives 403. A file inside that is
  // the titles cache, does not end in .jsonl, or has control characters gives invalid session
  // path. Only then is loading tried, and a missing or cut-off log reports its load error.
  struct Case {
    std::string body;
    int status;
    std::string error;  // the text, or its start when it ends in "*"
  } const cases[] = {
      {"not json", 400, "missing path"},
      {R"({"path":5})", 400, "missing path"},
      {R"({"path":""})", 400, "missing path"},
      {R"({})", 400, "missing path"},
      {R"({"path":")" + outside + R"("})", 403, "path outside session dir"},
      {R"({"path":")" + dir + R"(/../elsewhere.jsonl"})", 403, "path outside session dir"},
      {R"({"path":")" + dir + R"("})", 403, "path outside session dir"},
      {R"({"path":")" + cache + R"("})", 400, "invalid session path"},
      {R"({"path":")" + notJSONL + R"("})", 400, "invalid session path"},
      {R"({"path":")" + dir + R"(/none.jsonl"})", 400, "load session: *"},
      {R"({"path":")" + cut + R"("})", 400, "load session: *"},
      // The system calls would see these only up to the NUL, a file the check never saw.
      {R"({"path":")" + cache + R"(\u0000.jsonl"})", 400, "invalid session path"},
      {R"({"path":")" + cut + R"(.meta\u0000.jsonl"})", 400, "invalid session path"},
      {R"({"path":")" + dir + R"(/a\nb.jsonl"})", 400, "invalid session path"},
      {R"({"path":")" + dir + R"(/a\u007fb.jsonl"})", 400, "invalid session path"},
      {R"({"path":")" + dir + R"(/a\u0085b.jsonl"})", 400, "invalid session path"},
  };
  for (const Case& c : cases) {
    auto r = resumeSession(s, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(r.error.starts_with(c.error.substr(0, c.error.size() - 1))) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error) << c.body;
    }
    // Every refusal leaves the controller on the same log.
    EXPECT_EQ(s.ctl()->SessionPath(), current) << c.body;
  }
  EXPECT_EQ(sub.queue.TryRecv(), std::nullopt);  // the controller heard of none of them
  // The outside file, the titles cache and the current log all keep their bytes.
  EXPECT_EQ(tarnwick::testing::TempTree::read(outside), line("user", "outside"));
  EXPECT_EQ(tarnwick::testing::TempTree::read(cache), "{}");
  EXPECT_EQ(tarnwick::testing::TempTree::read(current), log);
  EXPECT_NE(EncodeHistory(s.ctl()->History()).find("keep me"), std::string::npos);
}

TEST_F(Sessions, ResumeIsRefusedWhileATurnRuns) {
  WriteConfig();
  std::string other = Log("other", line("user", "old question"));
  // HoldAnswers keeps p1's answer back until Release, so the submitted turn stays running.
  HoldAnswers("p1", "late");
  Server& s = Start();
  std::string current = s.ctl()->SessionPath();
  s.ctl()->Submit("busy");
  // Waiting until the request reaches the model makes sure the turn has started before resume is
  // tried.
  ASSERT_TRUE(model_.WaitForRequests(1, 30s));
  auto r = resumeSession(s, R"({"path":")" + other + R"("})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error, "cannot resume while a turn is running");
  EXPECT_EQ(s.ctl()->SessionPath(), current);
  EXPECT_EQ(EncodeHistory(s.ctl()->History()).find("old question"), std::string::npos);
  Release();  // the turn goes on
  // Once released, the held turn finishes normally, so the test ends with no turn in flight.
  ASSERT_TRUE(WaitEvent("\"kind\":\"turn_done\""));
}

TEST_F(Sessions, DeleteChecksInOrder) {
  WriteConfig();
  std::string dir = SessionDir();
  std::string gone = Log("gone", line("user", "bye"));
  std::string cache = tmp_.write("xdg/tarnwick/sessions/.session-titles.json",
                                 R"({"gone.jsonl":{"title":"T","mod":1}})");
  Server& s = Start();
  ASSERT_TRUE(Turn("stay"));
  std::string current = s.ctl()->SessionPath();
  // BranchID gives the name by which the current log is referred to in a delete body.
  std::string currentName = agent::BranchID(current);
  // Order of checks: a body that does not parse gives bad request, and a name that is empty after
  // trimming gives name required. Dot names, either kind of slash and any control character make
  // the name invalid. The active session is refused with 409, and a name with no file gives 500
  // with the remove error. " gone ", sent under NAME, is trimmed and deleted.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } const cases[] = {
      {"nope", 400, "bad request"},
      {R"({"name":5})", 400, "bad request"},
      {R"({"name":""})", 400, "name required"},
      {R"({"name":" \t"})", 400, "name required"},
      {R"({"name":"."})", 400, "invalid session name"},
      {R"({"name":".."})", 400, "invalid session name"},
      {R"({"name":"../x"})", 400, "invalid session name"},
      {R"({"name":"a/b"})", 400, "invalid session name"},
      {R"({"name":"a\\b"})", 400, "invalid session name"},
      {R"({"name":"gone\u0000"})", 400, "invalid session name"},
      {R"({"name":".session-titles.json\u0000x"})", 400, "invalid session name"},
      {R"({"name":"go\u0007ne"})", 400, "invalid session name"},
      {R"({"name":"go\u009bne"})", 400, "invalid session name"},
      {R"({"name":")" + currentName + R"("})", 409, "cannot delete active session"},
      {R"({"name":"ghost"})", 500, "remove " + dir + "/ghost.jsonl: no such file or directory"},
      {R"({"NAME":" gone "})", 204, ""},
  };
  for (const Case& c : cases) {
    auto r = deleteSession(s, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.error, c.error) << c.body;
  }
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(gone));
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(current));
  // Deleting a log leaves its entry in the titles cache untouched.
  EXPECT_EQ(tarnwick::testing::TempTree::read(cache), R"({"gone.jsonl":{"title":"T","mod":1}})");
}

// Over raw HTTP, as a hostile page would send them: names and paths with control
// characters are refused before any file is touched.
TEST_F(Sessions, ControlCharactersInNamesAndPathsAreRefusedOverHTTP) {
  WriteConfig();
  std::string dir = SessionDir();
  std::string other = Log("other", line("user", "old question"));
  // A sidecar and a backup sit beside the logs, the files a name or path cut at the NUL would
  // reach; the checks after the loop show both survive.
  std::string sidecar = tmp_.write("xdg/tarnwick/sessions/other.jsonl.meta", line("user", "meta"));
  std::string backup = tmp_.write("xdg/tarnwick/sessions/.session-titles.json.bak", "{}");
  Server& s = Start();
  ASSERT_TRUE(Turn("stay here"));
  const std::string current = s.ctl()->SessionPath();
  int port = Listen();
  ASSERT_GT(port, 0);
  auto post = [&](const std::string& path, const std::string& body) {
    // Raw requests let the bodies carry JSON escapes for NUL, ESC and tab exactly as written.
    return testutil::rawExchange(port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(port) +
                                           "\r\nContent-Type: application/json\r\n"
                                           "Connection: close\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  struct Case {
    std::string path, body, answer;
  } const cases[] = {
      {"/resume", R"({"path":")" + sidecar + R"(\u0000.jsonl"})", "invalid session path\n"},
      {"/resume", R"({"path":")" + other + R"(\u0000"})", "invalid session path\n"},
      {"/resume", R"({"path":")" + dir + R"(/x\u001b[2J.jsonl"})", "invalid session path\n"},
      {"/delete-session", R"({"name":".session-titles.json.bak\u0000"})", "invalid session name\n"},
      {"/delete-session", R"({"name":"other\u0000"})", "invalid session name\n"},
      {"/delete-session", R"({"name":"oth\ter"})", "invalid session name\n"},
  };
  for (const Case& c : cases) {
    const std::string answer = post(c.path, c.body);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << c.body << "\n" << answer;
    // Each answer ends with the error text and its newline, with nothing after it.
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.answer)) << c.body << "\n" << answer;
  }
  EXPECT_EQ(s.ctl()->SessionPath(), current);
  // After the refusals the server still runs a turn and writes it to the same log.
  ASSERT_TRUE(Turn("still here"));
  EXPECT_EQ(tarnwick::testing::TempTree::read(sidecar), line("user", "meta"));
  EXPECT_EQ(tarnwick::testing::TempTree::read(backup), "{}");
  EXPECT_EQ(tarnwick::testing::TempTree::read(other), line("user", "old question"));
  EXPECT_NE(tarnwick::testing::TempTree::read(current).find("still here"), std::string::npos);
}

TEST_F(Sessions, TheFourRoutesOverHTTP) {
  WriteConfig();
  std::string other = Log("other", line("user", "old question"));
  std::string outside = tmp_.write("elsewhere/x.jsonl", line("user", "outside"));
  Server& s = Start();
  ASSERT_TRUE(Turn("hello <there>"));
  int port = Listen();
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);

  auto h = cli.Get("/history");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(h->body, EncodeHistory(s.ctl()->History()));
  EXPECT_NE(h->body.find("hello \\u003cthere\\u003e"), std::string::npos) << h->body;
  std::string tag = h->get_header_value("ETag");
  // Sending back the ETag gets 304 with an empty body, and HEAD then reports the same tag without
  // a body.
  auto again = cli.Get("/history", {{"If-None-Match", tag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  auto head = cli.Head("/history");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("ETag"), tag);

  auto list = cli.Get("/sessions");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  // The route answers with the encoder's output plus a trailing newline.
  EXPECT_EQ(list->body, EncodeSessions(listSessions(s, base::Context())) + "\n");
  EXPECT_NE(list->body.find("\"current\":true"), std::string::npos);

  // Rows run in order, so the one successful resume is last and the checks after the loop see its
  // effect.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } const cases[] = {
      {"/resume", "{", 400, "missing path\n"},
      {"/resume", R"({"path":")" + outside + R"("})", 403, "path outside session dir\n"},
      {"/delete-session", R"({"name":"../x"})", 400, "invalid session name\n"},
      {"/delete-session", R"({"name":")" + agent::BranchID(s.ctl()->SessionPath()) + R"("})",
       409, "cannot delete active session\n"},
      {"/resume", R"({"path":")" + other + R"("})", 204, ""},
  };
  for (const Case& c : cases) {
    auto r = cli.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r->body, c.answer) << c.path << " " << c.body;
  }
  EXPECT_EQ(s.ctl()->SessionPath(), other);
  auto after = cli.Get("/history");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("old question"), std::string::npos);
  // The refused outside file is left as written.
  EXPECT_EQ(tarnwick::testing::TempTree::read(outside), line("user", "outside"));
}

}  // namespace
}  // namespace tarnwick::serve
