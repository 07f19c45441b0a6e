// The session service: ids, working directories, MCP server entries, the error answers of
// every method, and sessions made, prompted, loaded, resumed and closed over real pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "acp/conn.h"
#include "acp/meta.h"
#include "acp_service/service_fixture.h"
#include "base/json.h"
#include "support/build_paths.h"

namespace tarnwick::acp {
namespace {

using testsupport::ChatTurn;
using testsupport::HTTPError;
using testutil::errorOf;
using testutil::json;
using testutil::ServiceTest;

// Returns a source that fills every requested byte with v and always succeeds, so the id built
// from it is fixed and can be compared with an exact string.
RandomSource fixedBytes(unsigned char v) {
  return [v](unsigned char* b, size_t n) {
    std::fill(b, b + n, v);
    return base::Status();
  };
}

// The version and variant digits come from the bytes with fixed bits set, as in any version-4
// UUID. For 0x5a, byte six becomes 0x5a & 0x0f | 0x40 = 0x4a ("4a5a"), and byte eight becomes 0x5a
// & 0x3f | 0x80 = 0x9a ("9a5a"). The 0x00 and 0xff cases give 40/80 and 4f/bf, the lowest and
// highest values those two groups can take.
TEST(SessionID, IsAVersion4UUIDOfTheRandomBytes) {
  struct Case {
    unsigned char byte;
    std::string want;
  } cases[] = {
      {0x00, "00000000-0000-4000-8000-000000000000"},
      {0xff, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {0x5a, "5a5a5a5a-5a5a-4a5a-9a5a-5a5a5a5a5a5a"},
  };
  for (const Case& c : cases) {
    auto id = newSessionID(fixedBytes(c.byte));
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, c.want);
  }
  // Lowercase hex only, with the version digit pinned to 4 and the variant digit to one of 8, 9, a
  // or b.
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Two ids from the real entropy source must match the shape and differ from each other.
  auto a = newSessionID([](unsigned char* b, size_t n) { return agent::cryptoRandom(b, n); });
  auto b = newSessionID([](unsigned char* b, size_t n) { return agent::cryptoRandom(b, n); });
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, v4)) << *a;
  EXPECT_NE(*a, *b);
  // A failing source gives no id, and its error is passed on with the message unchanged.
  auto failed = newSessionID(
      [](unsigned char*, size_t) { return base::Status(base::Fail(base::NewError("no entropy"))); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no entropy");
}

// "m" stands in for the method name that prefixes each message. Empty or whitespace-only ids count
// as missing. Any other whitespace (leading, trailing or inside), "." and "..", either slash, and
// non-ASCII bytes make an id invalid. Letters, digits, '.', '-' and '_' pass, so "..." is accepted
// while "." and ".." are not.
TEST(SessionID, CheckRefusesEmptyPaddedDottedAndForeignIds) {
  struct Case {
    std::string id;
    std::string want;  // "" accepted
  } cases[] = {
      {"", "m: missing sessionId"},
      {"  \t", "m: missing sessionId"},
      {" abc", "m: invalid sessionId"},
      {"abc\n", "m: invalid sessionId"},
      {".", "m: invalid sessionId"},
      {"..", "m: invalid sessionId"},
      {"a/b", "m: invalid sessionId"},
      {"a\\b", "m: invalid sessionId"},
      {"caf\xc3\xa9", "m: invalid sessionId"},
      {"a b", "m: invalid sessionId"},
      {"Az09.-_x", ""},
      {"...", ""},
      {"0f1e2d3c-aaaa-4bbb-8ccc-0123456789ab", ""},
  };
  for (const Case& c : cases) {
    auto st = validateSessionID("m", c.id);
    // An empty expected message means the id must be accepted.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.id;
      continue;
    }
    ASSERT_FALSE(st) << c.id;
    // The refusal must be an RPCError carrying the invalid-params code, so the service can answer
    // it as it stands.
    const auto* rpc = base::As<RPCError>(st.error());
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->Code(), kInvalidParams);
    EXPECT_EQ(rpc->Message(), c.want) << c.id;
  }
}

// The transport is trimmed and compared without case (" STDIO " becomes "stdio"), and an empty one
// defaults to stdio. Env values keep their spaces, an absent env becomes an empty map, and every
// spec runs in the session's directory.
TEST(MCPSpecs, EntriesBecomeStdioSpecsInTheSessionDirectory) {
  MCPServerSpec a{"one", " STDIO ", "cmd", {"x", "y"}, std::map<std::string, std::string>{{"K", " v "}}};
  MCPServerSpec b{"two", "", "other", {}, std::nullopt};
  auto specs = mcpSpecs({a, b}, "/work/p");
  ASSERT_TRUE(specs) << specs.error().message();
  ASSERT_EQ(specs->size(), 2u);
  EXPECT_EQ((*specs)[0].Name, "one");
  EXPECT_EQ((*specs)[0].Type, "stdio");
  EXPECT_EQ((*specs)[0].Command, "cmd");
  EXPECT_EQ((*specs)[0].Args, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ((*specs)[0].Env.at("K"), " v ");
  EXPECT_EQ((*specs)[0].Dir, "/work/p");
  EXPECT_EQ((*specs)[1].Type, "stdio");
  EXPECT_TRUE((*specs)[1].Env.empty());
  // An empty list is a success with no specs, not an error.
  EXPECT_TRUE(mcpSpecs({}, "/p")->empty());

  // Each bad entry is placed after the valid one, so one bad entry fails the whole list. Messages
  // quote the name with escaping (q"x is shown as "q\"x"), and the transport is shown as given,
  // untrimmed. A whitespace-only name or command counts as missing.
  struct Bad {
    MCPServerSpec spec;
    std::string want;
  } bad[] = {
      {{"h", "http", "c", {}, {}}, R"(MCP server "h" uses unsupported transport "http")"},
      {{"q\"x", " SSE ", "c", {}, {}}, R"(MCP server "q\"x" uses unsupported transport " SSE ")"},
      {{"  ", "", "c", {}, {}}, "MCP server name is required"},
      {{"n", "stdio", " \t", {}, {}}, R"(MCP server "n" command is required)"},
  };
  for (const Bad& c : bad) {
    auto got = mcpSpecs({a, c.spec}, "/p");
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(SessionCwd, GivenStoredOrProcessDirectory) {
  tarnwick::testing::TempTree tmp;
  const std::string dir = tmp.mkdir("s");
  tmp.write("s/good.jsonl", "");
  // The record for "good" also needs good.jsonl beside it.
  tmp.write("s/good.acp.json", R"({"sessionId":"good","cwd":"/stored/./x/"})");
  tmp.write("s/rel.acp.json", R"({"sessionId":"rel","cwd":"stored/x"})");
  tmp.write("s/broken.acp.json", "{");
  // getcwd writes a NUL-terminated path into the buffer. The string is then cut to that length so
  // it compares equal to the resolved value.
  std::string here(4096, '\0');
  ASSERT_NE(::getcwd(here.data(), here.size()), nullptr);
  here.resize(std::strlen(here.c_str()));
  struct Case {
    std::string given;
    std::optional<std::string> id;
    std::string want, err;
  } cases[] = {
      {" /a/b/../c/ ", std::nullopt, "/a/c", ""},
      {"a/b", std::nullopt, "", "cwd must be an absolute path"},
      {"", "good", "/stored/x", ""},
      {"/given", "good", "/given", ""},
      {"", "rel", "", "stored cwd must be an absolute path"},
      {"", "broken", here, ""},
      {"", "none", here, ""},
      {"", std::nullopt, here, ""},
  };
  for (const Case& c : cases) {
    auto got = resolveSessionCwd(c.given, c.id, dir);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.given;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.given << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.given;
    }
  }
}

// initialize ignores its params whatever their shape (absent, null, an array, an object asking for
// another version, a string) and always answers with the same fixed record.
TEST_F(ServiceTest, InitializeAnswersTheSameRecordWhateverItsParams) {
  Start();
  const std::string want =
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":)"
      R"({"list":{},"resume":{},"close":{},"delete":{}},"promptCapabilities":{"image":false,)"
      R"("audio":false,"embeddedContext":true},"mcpCapabilities":{"http":false,"sse":false}},)"
      R"("agentInfo":{"name":"tarnwick","version":"1.2.3"},"authMethods":[]})";
  // An empty params string sends the request with no params at all.
  for (std::string params : {"", "null", "[1,2]", R"({"protocolVersion":9})", "\"x\""}) {
    const int64_t id = SendRaw("initialize", params);
    Response(id);
    bool seen = false;
    for (const std::string& line : Lines()) {
      // The line is compared byte for byte, so key order and formatting of the answer are fixed
      // too.
      if (line == R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":)" + want + "}") {
        seen = true;
      }
    }
    EXPECT_TRUE(seen) << params;
  }
}

// Every refusal of the service's own methods, as request -> code and message. A message
// ending in "*" is a prefix (the JSON reader's wording follows).
TEST_F(ServiceTest, EveryRefusalHasItsCodeAndMessage) {
  // A stored conversation whose metadata file cannot be written (a directory is there).
  tmp_.write("sessions/locked.jsonl", R"({"role":"user","content":"hi"})" "\n");
  // A directory at the metadata path makes writing it fail, so loading "locked" is an internal
  // error (-32603) rather than a refusal.
  tmp_.mkdir("sessions/locked.acp.json");
  // A stored record whose cwd is relative.
  tmp_.write("sessions/relcwd.jsonl", R"({"role":"user","content":"hi"})" "\n");
  // A relative stored cwd is refused as invalid params when the record is read on load.
  tmp_.write("sessions/relcwd.acp.json", R"({"sessionId":"relcwd","cwd":"some/where"})");
  // A transcript that cannot be removed: a directory with something in it.
  tmp_.write("sessions/stuck.jsonl/inside", "x");
  // The test flips this flag between calls so that only the chosen session/new fails for lack of
  // entropy. It is atomic because the source the service calls reads it.
  std::atomic<bool> failRandom{false};
  Start([&failRandom](unsigned char* b, size_t n) {
    if (failRandom) return base::Status(base::Fail(base::NewError("no entropy")));
    return agent::cryptoRandom(b, n);
  });
  const json http = json::array({{{"name", "h"}, {"type", "http"}, {"command", "x"}}});
  const json noName = json::array({{{"name", " "}, {"command", "x"}}});
  const json noCmd = json::array({{{"name", "n"}}});
  const json badEnv = json::array({{{"name", "n"}, {"command", "x"}, {"env", 5}}});
  struct Row {
    std::string method, params;  // params "" is absent
    int64_t code;
    std::string message;
  };
  // -32602 marks bad input and -32603 a failure inside the service, such as the filesystem or the
  // entropy source; "stuck", a transcript that is a non-empty directory, cannot be removed, hence
  // its -32603. The "nosuch" load rows show that cwd and MCP entries are checked before the
  // session is looked up. session/prompt does not check the id's shape, so " no such " comes back
  // as unknown, spaces and all, instead of invalid.
  const Row rows[] = {
      {"session/new", "\"x\"", -32602, "session/new: *"},
      {"session/new", R"({"cwd":"rel"})", -32602, "session/new: cwd must be an absolute path"},
      {"session/new", json{{"mcpServers", http}}.dump(), -32602,
       R"(session/new: MCP server "h" uses unsupported transport "http")"},
      {"session/new", json{{"mcpServers", noName}}.dump(), -32602,
       "session/new: MCP server name is required"},
      {"session/new", json{{"mcpServers", noCmd}}.dump(), -32602,
       R"(session/new: MCP server "n" command is required)"},
      {"session/new", json{{"mcpServers", badEnv}}.dump(), -32602,
       "session/new: env must be an array of {name,value} objects"},
      {"session/load", "", -32602, "session/load: *"},
      {"session/load", "[]", -32602, "session/load: *"},
      {"session/load", R"({"sessionId":""})", -32602, "session/load: missing sessionId"},
      {"session/load", R"({"sessionId":"a/b"})", -32602, "session/load: invalid sessionId"},
      {"session/load", R"({"sessionId":"nosuch","cwd":"x"})", -32602,
       "session/load: cwd must be an absolute path"},
      {"session/load", R"({"sessionId":"relcwd"})", -32602,
       "session/load: stored cwd must be an absolute path"},
      {"session/load", json{{"sessionId", "nosuch"}, {"mcpServers", http}}.dump(), -32602,
       R"(session/load: MCP server "h" uses unsupported transport "http")"},
      {"session/load", R"({"sessionId":"nosuch"})", -32602, "session/load: unknown session nosuch"},
      {"session/load", R"({"sessionId":"locked"})", -32603, "session/load: *"},
      {"session/resume", "", -32602, "session/resume: *"},
      {"session/resume", R"({"sessionId":" x"})", -32602, "session/resume: invalid sessionId"},
      {"session/resume", R"({"sessionId":"nosuch"})", -32602,
       "session/resume: unknown session nosuch"},
      {"session/prompt", "", -32602, "session/prompt: *"},
      {"session/prompt", R"({"sessionId":" no such "})", -32602,
       "session/prompt: unknown session  no such "},
      {"session/close", "", -32602, "session/close: *"},
      {"session/close", R"({"sessionId":".."})", -32602, "session/close: invalid sessionId"},
      {"session/close", R"({"sessionId":"  "})", -32602, "session/close: missing sessionId"},
      {"session/list", "7", -32602, "session/list: *"},
      {"session/list", R"({"cwd":"rel/dir"})", -32602, "session/list: cwd must be an absolute path"},
      {"session/list", R"({"cursor":"c"})", -32602, "session/list: unsupported cursor"},
      {"session/delete", "", -32602, "session/delete: *"},
      {"session/delete", R"({"sessionId":".."})", -32602, "session/delete: invalid sessionId"},
      {"session/delete", R"({"sessionId":""})", -32602, "session/delete: missing sessionId"},
      {"session/delete", R"({"sessionId":"stuck"})", -32603, "session/delete: *"},
  };
  // An empty params string is sent as absent, the same as in the initialize test.
  for (const Row& r : rows) {
    auto [code, message] = errorOf(Response(SendRaw(r.method, r.params)));
    EXPECT_EQ(code, r.code) << r.method << " " << r.params << ": " << message;
    // A "*" row checks only the prefix, and the message must be longer than that prefix, so some
    // reader detail has to follow it.
    if (r.message.ends_with("*")) {
      const std::string prefix = r.message.substr(0, r.message.size() - 1);
      EXPECT_TRUE(message.starts_with(prefix)) << r.method << " " << r.params << ": " << message;
      EXPECT_GT(message.size(), prefix.size()) << r.method << " " << r.params;
    } else {
      EXPECT_EQ(message, r.message) << r.method << " " << r.params;
    }
  }
  // The failed load of "locked" left the directory in place instead of replacing it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/locked.acp.json"));

  // The rows that need a live session, a failing source or factory, or no persistence.
  const std::string id = NewSession();
  // An image block counts for nothing here, and whitespace-only text is blank, so the prompt as a
  // whole is empty.
  auto [c1, m1] = errorOf(Call("session/prompt", {{"sessionId", id},
                                                  {"prompt", json::array({{{"type", "image"}, {"data", "x"}},
                                                                          {{"type", "text"}, {"text", " \n "}}})}}));
  EXPECT_EQ(c1, -32602);
  EXPECT_EQ(m1, "session/prompt: empty prompt");
  // Only session/new draws random bytes, so the flag is cleared again right after this one call.
  failRandom = true;
  auto [c2, m2] = errorOf(Call("session/new", json::object()));
  EXPECT_EQ(c2, -32603);
  EXPECT_EQ(m2, "session/new: no entropy");
  failRandom = false;
  // Factory failures reach new, load and resume even for an unknown id. This shows the controller
  // is built before the stored session is looked up.
  factory_->Fail("no key for you");
  for (std::string method : {"session/new", "session/load", "session/resume"}) {
    auto [code, message] = errorOf(Call(method, {{"sessionId", "nosuch"}}));
    EXPECT_EQ(code, -32603) << method;
    EXPECT_EQ(message, method + ": no key for you");
  }
  // After the failure is cleared with an empty message, load and resume get as far as the
  // persistence check.
  factory_->Fail("");
  factory_->noPersist = true;
  for (std::string method : {"session/load", "session/resume"}) {
    auto [code, message] = errorOf(Call(method, {{"sessionId", "nosuch"}}));
    EXPECT_EQ(code, -32603) << method;
    EXPECT_EQ(message, method + ": persistence is disabled");
  }
  factory_->noPersist = false;
  // Pointing the listing at a regular file makes the directory read fail inside the service.
  factory_->ListDir(tmp_.write("not-a-dir", "x"));
  auto [c3, m3] = errorOf(Call("session/list"));
  EXPECT_EQ(c3, -32603);
  EXPECT_TRUE(m3.starts_with("session/list: ")) << m3;
}

// With no params, the cwd comes from the process. Nothing is written until a prompt arrives, yet
// the live session is still listed.
TEST_F(ServiceTest, NewWithoutParamsUsesTheProcessDirectoryAndWritesNothing) {
  Start();
  json r = Call("session/new");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  const std::string id = r["result"]["sessionId"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  std::string here(4096, '\0');
  ASSERT_NE(::getcwd(here.data(), here.size()), nullptr);
  EXPECT_EQ(factory_->LastCwd(), std::string(here.c_str()));
  EXPECT_FALSE(testing::TempTree::exists(path(id, ".jsonl")));
  EXPECT_FALSE(testing::TempTree::exists(path(id, ".acp.json")));
  // The listing includes the live session even though no file exists for it yet.
  json list = Call("session/list");
  ASSERT_EQ(list["result"]["sessions"].size(), 1u) << list.dump();
  EXPECT_EQ(list["result"]["sessions"][0]["cwd"], std::string(here.c_str()));
}

// Files appear with the first prompt. The title is that prompt with its whitespace runs collapsed
// and its ends trimmed: "  fix the\n\nparser  " becomes "fix the parser". Later prompts keep the
// title and createdAt and move updatedAt forward.
TEST_F(ServiceTest, FirstPromptWritesLogAndMetadataLaterPromptsKeepTheTitle) {
  server_.Enqueue(ChatTurn().Text("first answer").Response());
  server_.Enqueue(ChatTurn().Text("second answer").Response());
  Start();
  const std::string id = NewSession();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(testing::TempTree::exists(path(id, ".jsonl")));
  EXPECT_FALSE(testing::TempTree::exists(path(id, ".acp.json")));

  json r = Prompt(id, "  fix the\n\nparser  ");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  EXPECT_EQ(r["result"]["transcriptPath"], path(id, ".jsonl"));
  auto first = loadACPMeta(path(id, ".jsonl"));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sessionId, id);
  EXPECT_EQ((*first)->cwd, project_);
  EXPECT_EQ((*first)->title, "fix the parser");
  EXPECT_FALSE((*first)->createdAt.IsZero());

  r = Prompt(id, "another thing");
  EXPECT_EQ(r["result"]["stopReason"], "end_turn");
  auto second = loadACPMeta(path(id, ".jsonl"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->title, "fix the parser");
  EXPECT_TRUE((*second)->createdAt.Equal((*first)->createdAt));
  // After the second prompt, updatedAt must be strictly later than it was after the first.
  EXPECT_TRUE((*second)->updatedAt.After((*first)->updatedAt));

  // The editor saw the answer streamed as a message chunk of this session.
  bool chunk = false;
  // Every line the service wrote is scanned for an agent_message_chunk update carrying this
  // session's first answer.
  for (const std::string& line : Lines()) {
    auto v = json::parse(line, nullptr, false);
    if (v.value("method", "") == "session/update" && v["params"]["sessionId"] == id &&
        v["params"]["update"].value("sessionUpdate", "") == "agent_message_chunk" &&
        v["params"]["update"]["content"].value("text", "") == "first answer") {
      chunk = true;
    }
  }
  EXPECT_TRUE(chunk);
}

// A turn failed by the provider (HTTP 401) becomes a -32603 answer. The user's prompt is still
// saved to the log, and the metadata title is set.
TEST_F(ServiceTest, AFailedTurnIsARequestErrorAfterTheConversationIsSaved) {
  server_.Enqueue(HTTPError(401, "bad key"));
  Start();
  const std::string id = NewSession();
  json r = Prompt(id, "hello there");
  auto [code, message] = errorOf(r);
  EXPECT_EQ(code, -32603) << r.dump();
  EXPECT_TRUE(message.starts_with("session/prompt: ")) << message;
  EXPECT_GT(message.size(), std::string("session/prompt: ").size());
  // The prompt was persisted all the same: the log holds it and the record has its title.
  ASSERT_TRUE(testing::TempTree::exists(path(id, ".jsonl")));
  EXPECT_NE(testing::TempTree::read(path(id, ".jsonl")).find("hello there"), std::string::npos);
  auto rec = loadACPMeta(path(id, ".jsonl"));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->title, "hello there");
}

// Load builds one new controller in the stored cwd, not the process directory. It streams the
// stored turns as updates and only then answers with an empty object.
TEST_F(ServiceTest, LoadReplaysBeforeItsAnswerAndTakesTheStoredDirectory) {
  server_.Enqueue(ChatTurn().Text("the answer").Response());
  Start();
  const std::string other = tmp_.mkdir("elsewhere");
  const std::string id = NewSession({{"cwd", other}});
  ASSERT_EQ(Prompt(id, "the question")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(Call("session/close", {{"sessionId", id}}).contains("result"));
  // Only builds made after the close are counted from here on.
  const int builds = factory_->builds;

  // Lines from before the load are skipped, so only this load's replay is collected.
  const size_t sentAt = Lines().size();
  const int64_t load = Send("session/load", {{"sessionId", id}});
  json r = Response(load);
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"], json::object());
  EXPECT_EQ(factory_->builds, builds + 1);
  EXPECT_EQ(factory_->LastCwd(), other);
  // The replay: the user's text, then the answer, both before the answer to the load.
  const int answerAt = ResponseIndex(load);
  std::vector<std::string> replayed;
  auto lines = Lines();
  // Only updates for this session that arrive before the load's own answer count as replay.
  for (int i = int(sentAt); i < answerAt; ++i) {
    auto v = json::parse(lines[i], nullptr, false);
    if (v.value("method", "") == "session/update" && v["params"]["sessionId"] == id) {
      replayed.push_back(v["params"]["update"]["sessionUpdate"].get<std::string>() + ":" +
                         v["params"]["update"]["content"].value("text", ""));
    }
  }
  EXPECT_EQ(replayed, (std::vector<std::string>{"user_message_chunk:the question",
                                                "agent_message_chunk:the answer"}));

  // Loading it again while it is live replays without a second controller; resuming
  // sends nothing.
  const size_t before = Lines().size();
  // While the session is live, a second load reuses its controller, ignores the given cwd, and
  // replays again. That gives two updates plus the answer, three lines.
  ASSERT_TRUE(Call("session/load", {{"sessionId", id}, {"cwd", "/ignored"}}).contains("result"));
  EXPECT_EQ(factory_->builds, builds + 1);
  EXPECT_EQ(Lines().size(), before + 3) << "two replayed updates and the answer";
  // Resume of a live session adds only its answer, one line, and builds nothing.
  ASSERT_TRUE(Call("session/resume", {{"sessionId", id}}).contains("result"));
  EXPECT_EQ(Lines().size(), before + 4) << "only the answer";
  EXPECT_EQ(factory_->builds, builds + 1);
}

TEST_F(ServiceTest, LoadOfALogWithoutMetadataWritesItAndResumeReplaysNothing) {
  tmp_.write("sessions/plain.jsonl",
             R"({"role":"user","content":"an old question"})" "\n"
             R"({"role":"assistant","content":"an old answer"})" "\n");
  Start();
  const size_t before = Lines().size();
  // Resume of a log with no metadata writes the record: cwd from the request, title from the first
  // user message. It replays nothing, so the answer is the only new line.
  json r = Call("session/resume", {{"sessionId", "plain"}, {"cwd", project_}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(Lines().size(), before + 1);
  auto rec = loadACPMeta(path("plain", ".jsonl"));
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->sessionId, "plain");
  EXPECT_EQ((*rec)->cwd, project_);
  EXPECT_EQ((*rec)->title, "an old question");
  json list = Call("session/list");
  ASSERT_EQ(list["result"]["sessions"].size(), 1u) << list.dump();
  // The listing counts the log's two messages in messageCount.
  EXPECT_EQ(list["result"]["sessions"][0]["_meta"]["messageCount"], 2);
}

TEST_F(ServiceTest, ALoadThatFailsLeavesNoControllerBehind) {
  tmp_.write("sessions/bad.jsonl", "this is not a log\n");
  Start();
  const json fixture = json::array(
      {{{"name", "fx"}, {"command", TW_MCP_FIXTURE}, {"args", json::array({"serve"})}}});
  // A log that cannot be read and a log that does not exist are both refused as an unknown
  // session.
  for (std::string id : {"bad", "missing"}) {
    auto [code, message] =
        errorOf(Call("session/load", {{"sessionId", id}, {"mcpServers", fixture}}));
    EXPECT_EQ(code, -32602);
    EXPECT_EQ(message, "session/load: unknown session " + id);
  }
  // One controller was built for each refused load, two in all, and each was torn down.
  EXPECT_EQ(factory_->builds, 2);
  // The MCP fixture processes started for those controllers must exit. Their exit is not
  // immediate, so the check waits until no child process is left.
  EXPECT_TRUE(testutil::Eventually(
      [] { return tarnwick::testing::LiveDescendants(::getpid()).empty(); }))
      << "the MCP servers of the refused sessions are gone";
  // The unreadable log stays byte for byte as it was, and no record is written beside it.
  EXPECT_EQ(testing::TempTree::read(dir_ + "/bad.jsonl"), "this is not a log\n");
  EXPECT_FALSE(testing::TempTree::exists(dir_ + "/bad.acp.json"));
  json list = Call("session/list");
  EXPECT_EQ(list["result"]["sessions"], json::array());
}

TEST_F(ServiceTest, CloseEndsTheSessionButKeepsItsFiles) {
  server_.Enqueue(ChatTurn().Text("ok").Response());
  Start();
  const std::string id = NewSession();
  ASSERT_EQ(Prompt(id, "hi")["result"]["stopReason"], "end_turn");
  // Closing twice answers {} both times. After that the session is unknown to prompt, but its log
  // and record stay on disk.
  EXPECT_EQ(Call("session/close", {{"sessionId", id}})["result"], json::object());
  EXPECT_EQ(Call("session/close", {{"sessionId", id}})["result"], json::object());
  EXPECT_EQ(errorOf(Prompt(id, "again")).second, "session/prompt: unknown session " + id);
  EXPECT_TRUE(testing::TempTree::exists(path(id, ".jsonl")));
  EXPECT_TRUE(testing::TempTree::exists(path(id, ".acp.json")));
  // Cancelling a session that is not live does nothing and answers nothing.
  const size_t before = Lines().size();
  // Notifications get no answer, so cancel for a session that is not live, and cancel with params
  // that are not JSON, must both produce no output.
  Notify("session/cancel", {{"sessionId", id}});
  Notify("session/cancel", "garbage");
  // The list answer is the only new line, so neither cancel wrote anything.
  EXPECT_TRUE(Call("session/list").contains("result"));
  EXPECT_EQ(Lines().size(), before + 1);
}

}  // namespace
}  // namespace tarnwick::acp
