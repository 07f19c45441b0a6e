// "session/list" and "session/delete" over stored and live sessions.
#include <gtest/gtest.h>

#include "acp/meta.h"
#include "acp_service/service_fixture.h"

namespace tarnwick::acp {
namespace {

using testsupport::ChatTurn;
using testutil::errorOf;
using testutil::json;
using testutil::ServiceTest;

// Helpers that plant stored sessions in the session directory before Start and read the ids out of
// a list response.
class ListingTest : public ServiceTest {
 protected:
  // Writes a one-line transcript next to the given record; a session is listed only when both
  // files exist and the record decodes with a cwd and a readable time, if it has one.
  void Stored(const std::string& id, const std::string& meta) {
    tmp_.write("sessions/" + id + ".jsonl", R"({"role":"user","content":"q"})" "\n");
    tmp_.write("sessions/" + id + ".acp.json", meta);
  }
  // Keeps the order of the response, so comparing with a vector checks the ordering too.
  std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> out;
    for (const json& s : list["result"]["sessions"]) out.push_back(s["sessionId"]);
    return out;
  }
};

// Expected order traced: "new" at 00:00:00.5Z is newest; "a-same" at 02:00+02:00 is the same
// instant as "b-same" at 00:00Z, so the id puts "a-same" first; then "old" (2024) and "noid"
// (2023); "never" has no time and goes last.
TEST_F(ListingTest, StoredSessionsNewestFirstUnknownTimesLastTiesById) {
  Stored("old", R"({"sessionId":"old","cwd":"/p/a","updatedAt":"2024-01-01T00:00:00Z"})");
  // The same instant in another zone ties with "b-same" and is ordered by id.
  Stored("a-same", R"({"sessionId":"a-same","cwd":"/p/a","updatedAt":"2025-06-01T02:00:00+02:00"})");
  Stored("b-same", R"({"sessionId":"b-same","cwd":"/p/b/","updatedAt":"2025-06-01T00:00:00Z"})");
  Stored("new", R"({"sessionId":"new","cwd":"/p/a","updatedAt":"2025-06-01T00:00:00.5Z","title":"T"})");
  Stored("never", R"({"sessionId":"never","cwd":"/p/a"})");
  // The record has no sessionId, yet the list shows "noid", so the id comes from the file name.
  Stored("noid", R"({"cwd":"/p/c","updatedAt":"2023-01-01T00:00:00Z"})");
  // Left out: no transcript, not JSON, a time that does not read, no cwd.
  Stored("garbled", R"({"sessionId":"garbled","cwd":"/p/a","updatedAt":"yesterday"})");
  // A record with no transcript beside it.
  tmp_.write("sessions/orphan.acp.json", R"({"sessionId":"orphan","cwd":"/p/a"})");
  Stored("broken", "{not json");
  // Has the newest time of all but no cwd, so it is still dropped.
  Stored("nocwd", R"({"sessionId":"nocwd","updatedAt":"2026-01-01T00:00:00Z"})");
  Start();

  json all = Call("session/list");
  EXPECT_EQ(Ids(all),
            (std::vector<std::string>{"new", "a-same", "b-same", "old", "noid", "never"}))
      << all.dump();
  // A stored entry carries only the fields its record holds, and no _meta.
  EXPECT_EQ(all["result"]["sessions"][0],
            json({{"sessionId", "new"}, {"cwd", "/p/a"}, {"title", "T"},
                  {"updatedAt", "2025-06-01T00:00:00.5Z"}}));
  // All six entries come back in one response with no cursor for more.
  EXPECT_FALSE(all["result"].contains("nextCursor"));
  // The undecodable record is left exactly as it was.
  EXPECT_EQ(testing::TempTree::read(path("broken", ".acp.json")), "{not json");

  // The cwd filter compares cleaned paths, so a stored trailing separator still matches.
  EXPECT_EQ(Ids(Call("session/list", {{"cwd", " /p/b "}})), (std::vector<std::string>{"b-same"}));
  // "/p/a/." cleans to "/p/a"; "b-same" is stored under "/p/b/" and stays out.
  EXPECT_EQ(Ids(Call("session/list", {{"cwd", "/p/a/."}})),
            (std::vector<std::string>{"new", "a-same", "old", "never"}));
  // Cleaning does not fold case, so an upper-case path matches nothing.
  EXPECT_EQ(Ids(Call("session/list", {{"cwd", "/P/A"}})), std::vector<std::string>{});
  EXPECT_EQ(Call("session/list", {{"cwd", "/nowhere"}})["result"]["sessions"], json::array());
}

TEST_F(ListingTest, AMissingSessionDirectoryListsNothing) {
  // Listing then reads a directory that does not exist; the call still succeeds with an empty
  // array rather than an error.
  factory_->ListDir(dir_ + "/does/not/exist");
  Start();
  json r = Call("session/list", json::object());
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"].dump(), R"({"sessions":[]})");
}

TEST_F(ListingTest, ALiveSessionIsListedOnceWithItsMessageCount) {
  // One scripted answer, for the single prompt below.
  server_.Enqueue(ChatTurn().Text("done").Response());
  Stored("other", R"({"sessionId":"other","cwd":"/p/a","updatedAt":"2020-01-01T00:00:00Z"})");
  Start();
  const std::string fresh = NewSession();
  const std::string used = NewSession();
  // The prompt gives this session a newer time than "fresh", a title taken from the prompt text,
  // and a stored record.
  ASSERT_EQ(Prompt(used, "count me")["result"]["stopReason"], "end_turn");
  ASSERT_TRUE(testing::TempTree::exists(path(used, ".acp.json")));

  json r = Call("session/list");
  const json& sessions = r["result"]["sessions"];
  // Three entries although "used" also has a record on disk: the live session and its record make
  // one entry.
  ASSERT_EQ(sessions.size(), 3u) << r.dump();
  EXPECT_EQ(sessions[0]["sessionId"], used);
  EXPECT_EQ(sessions[0]["title"], "count me");
  ASSERT_TRUE(sessions[0].contains("_meta")) << r.dump();
  // The system prompt, the user's message and the answer.
  EXPECT_GE(sessions[0]["_meta"]["messageCount"].get<int>(), 2);
  EXPECT_EQ(sessions[1]["sessionId"], fresh);
  EXPECT_EQ(sessions[2]["sessionId"], "other");
  // Only live sessions report _meta.
  EXPECT_FALSE(sessions[2].contains("_meta"));
}

TEST_F(ListingTest, DeleteRemovesEveryFileAndTheSessionCannotBeOpenedAgain) {
  server_.Enqueue(ChatTurn().Text("done").Response());
  Start();
  const std::string id = NewSession();
  ASSERT_EQ(Prompt(id, "make files")["result"]["stopReason"], "end_turn");
  // Files the service did not write itself, to show that delete removes them as well.
  tmp_.write("sessions/" + id + ".jsonl.meta", "{}");
  tmp_.write("sessions/" + id + ".ckpt/1/file", "x");
  ASSERT_TRUE(testing::TempTree::exists(path(id, ".acp.json")));

  EXPECT_EQ(Call("session/delete", {{"sessionId", id}})["result"], json::object());
  for (std::string ext : {".jsonl", ".jsonl.meta", ".acp.json", ".ckpt"}) {
    EXPECT_FALSE(testing::TempTree::exists(path(id, ext))) << ext;
  }
  // Prompt reports the unknown session with its own prefix; load and resume both answer -32602.
  EXPECT_EQ(errorOf(Prompt(id, "x")).second, "session/prompt: unknown session " + id);
  for (std::string method : {"session/load", "session/resume"}) {
    auto [code, message] = errorOf(Call(method, {{"sessionId", id}}));
    EXPECT_EQ(code, -32602);
    EXPECT_EQ(message, method + ": unknown session " + id);
  }
  EXPECT_EQ(Call("session/list")["result"]["sessions"], json::array());
}

TEST_F(ListingTest, DeleteOfAStoredSessionAndOfNothingBothSucceed) {
  Stored("kept", R"({"sessionId":"kept","cwd":"/p"})");
  Stored("gone", R"({"sessionId":"gone","cwd":"/p"})");
  Start();
  EXPECT_EQ(Call("session/delete", {{"sessionId", "gone"}})["result"], json::object());
  // An id with no files and no live session is deleted without error.
  EXPECT_EQ(Call("session/delete", {{"sessionId", "never-was"}})["result"], json::object());
  EXPECT_FALSE(testing::TempTree::exists(path("gone", ".jsonl")));
  EXPECT_FALSE(testing::TempTree::exists(path("gone", ".acp.json")));
  EXPECT_TRUE(testing::TempTree::exists(path("kept", ".jsonl")));
  EXPECT_TRUE(testing::TempTree::exists(path("kept", ".acp.json")));
}

}  // namespace
}  // namespace tarnwick::acp
