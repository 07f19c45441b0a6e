// `tarnwick run` against a hostile model server on loopback: answer text already printed
// is never printed again, whether the stream's framing breaks or a continuation of a cut
// answer starts over, and an answer that breaks the protocol is not retried.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "cli_cmd/binary.h"
#include "support/hostile_chat.h"

namespace tarnwick::cli {
namespace run_hostile {
namespace {

using namespace std::chrono_literals;
using testsupport::ChatTextChunk;
using testsupport::HostileServer;

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The user's provider aimed at server.
void configure(testsupport::BinaryRunner& runner, const HostileServer& server) {
  runner.SetEnv("TEST_KEY", "k");
  runner.Tree().write("home/.config/tarnwick/config.toml",
                      "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\n"
                      "kind = \"openai\"\nbase_url = \"" +
                          server.BaseURL() +
                          "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n"
                          "[codegraph]\nenabled = false\n");
}

TEST(RunHostileTest, PrintedAnswerTextIsNeverPrintedAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // by request
    bool cutFirst;                     // the first answer's connection is cut after its text
    int status;
    size_t requests;
    std::string text;  // printed exactly once
    std::string err;   // in the error output
  } cases[] = {
      {"framing breaks after text", {ChatTextChunk("hi") + "zz\r\n"}, false, 1, 1, "hi",
       "malformed HTTP response"},
      {"endless chunk extension after text",
       {ChatTextChunk("hi") + "5;" + std::string(64 << 10, 'e')}, false, 1, 1, "hi",
       "malformed response: chunk extension too long"},
      {"cut, then the continuation starts over",
       {ChatTextChunk("partial answer"),
        ChatTextChunk("partial answer") + ChatTextChunk(" done") + testsupport::ChatStreamEnd()},
       true, 0, 2, "partial answer", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(testsupport::ChatAnswers(c.answers, c.cutFirst, 60s));
    auto runner = newRunner();
    configure(runner, server);
    auto r = runner.Run({"run", "say hi"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(count(r.out, c.text), 1u) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(server.Requests(), c.requests);
  }
}

size_t logBytes(const testsupport::BinaryRunner& runner) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(runner.ConfigDir() + "/sessions", ec)) {
    if (e.path().extension() == ".jsonl") n += std::filesystem::file_size(e.path(), ec);
  }
  return n;
}

TEST(RunHostileTest, AnEndlessAnswerEndsTheRunAtTheBudgetOrOnInterrupt) {
  const std::string piece = ChatTextChunk(std::string(4000, 'a'));
  for (const bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "at the budget");
    HostileServer server(testsupport::EndlessChatAnswer("", piece, size_t{4} << 30));
    auto runner = newRunner();
    configure(runner, server);
    runner.SetBound(120s);
    auto child = runner.Start({"run", "go on forever"});
    if (interrupt) {
      // Interrupts once a good part of the answer has gone out.
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (server.BytesSent() < (2 << 20)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the answer never got going";
        ASSERT_FALSE(server.WaitScriptsDone(1, 10ms)) << "the answer ended early";
      }
      ASSERT_TRUE(child->Signal(SIGINT));
    }
    auto r = child->Wait();
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(interrupt ? "cancel" : "model answer exceeds 16 MiB"), std::string::npos)
        << r.err;
    EXPECT_LE(r.out.size(), (size_t{16} << 20) + 4096);
    EXPECT_EQ(server.Requests(), 1u);
    EXPECT_TRUE(server.WaitScriptsDone(1, 60s)) << "the stream stayed open";
    EXPECT_LE(logBytes(runner), (size_t{17} << 20));
  }
}

}  // namespace
}  // namespace run_hostile
}  // namespace tarnwick::cli
