// Whole turns against a hostile model server on loopback speaking the chat-completions
// wire format: an endless answer ends the turn at the answer budget within bounded memory,
// a cancelled endless answer ends the turn, framing broken after text is shown once and not
// continued, and a continuation that repeats the cut answer does not show it twice.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "agent/agent.h"
#include "agent/session.h"
#include "event/event.h"
#include "provider/openai/openai.h"
#include "provider/stream_reader.h"
#include "support/hostile_chat.h"

namespace tarnwick {
namespace hostile_turn {
namespace {

using namespace std::chrono_literals;
using testsupport::ChatTextChunk;
using testsupport::EndlessChatAnswer;
using testsupport::HostileServer;

constexpr auto kBound = 60s;

/// Counts the text shown and keeps it only while it is short.
class ShownSink final : public event::Sink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    if (e.Kind == event::Kind::kText) {
      bytes_ += e.Text.size();
      if (shown_.size() < 4096) shown_ += e.Text;
    }
  }
  size_t Bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::string Shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  mutable std::mutex mu_;
  size_t bytes_ = 0;
  std::string shown_;
};

struct Turn {
  std::shared_ptr<ShownSink> sink = std::make_shared<ShownSink>();
  std::shared_ptr<agent::Session> session = agent::NewSession("be brief");
  std::shared_ptr<agent::Agent> agent;

  explicit Turn(const HostileServer& server) {
    provider::Config cfg;
    cfg.Name = "svc";
    cfg.BaseURL = server.BaseURL() + "/v1";
    cfg.Model = "m";
    auto prov = provider::openai::NewWithOptions(cfg, {});
    EXPECT_TRUE(prov) << prov.error().message();
    agent = agent::New(*prov, tool::NewRegistry(), session, sink, agent::AgentOptions{});
  }

  base::Status Run(const base::Context& ctx = base::Context::Background()) {
    auto fut = std::async(std::launch::async,
                          [&] { return agent->Run(ctx, provider::Content("go")); });
    if (fut.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "the turn did not end";
      std::abort();
    }
    return fut.get();
  }
};

TEST(HostileTurnTest, AnEndlessAnswerEndsTheTurnAtTheBudgetAndIsKept) {
  const std::string piece = ChatTextChunk(std::string(4000, 'a'));
  HostileServer server(EndlessChatAnswer("", piece, size_t{1} << 30));
  Turn t(server);
  testsupport::ResetPeakRss();
  const size_t before = testsupport::PeakRssKiB();
  auto st = t.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model answer exceeds 16 MiB");
  EXPECT_EQ(server.Requests(), 1u);
  auto msgs = t.session->Snapshot();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].Role, provider::kRoleAssistant);
  const size_t kept = provider::ContentString(msgs[2].Content).size();
  EXPECT_LE(kept, provider::kMaxAnswerBytes);
  EXPECT_GT(kept, provider::kMaxAnswerBytes - 4000);
  EXPECT_EQ(t.sink->Bytes(), kept);
  EXPECT_TRUE(server.WaitScriptsDone(1, kBound)) << "the stream stayed open";
  // The answer, its copy in the conversation and the reading, plus what the sanitizer's
  // quarantine holds back of freed pieces (up to 256 MiB): still far from the offer.
  EXPECT_LT(testsupport::PeakRssKiB() - before, size_t{384} << 10);
}

TEST(HostileTurnTest, CancellingAnEndlessAnswerEndsTheTurn) {
  const std::string piece = ChatTextChunk(std::string(4000, 'a'));
  HostileServer server(EndlessChatAnswer("", piece, size_t{512} << 20));
  Turn t(server);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels from the sink's thread once the answer is well under way.
  struct CancelAt final : event::Sink {
    std::shared_ptr<ShownSink> inner;
    base::CancelFunc cancel;
    void Emit(const event::Event& e) override {
      inner->Emit(e);
      if (inner->Bytes() >= (1 << 20)) cancel();
    }
  };
  auto sink = std::make_shared<CancelAt>();
  sink->inner = t.sink;
  sink->cancel = cancel;
  provider::Config cfg;
  cfg.Name = "svc";
  cfg.BaseURL = server.BaseURL() + "/v1";
  cfg.Model = "m";
  auto prov = provider::openai::NewWithOptions(cfg, {});
  ASSERT_TRUE(prov);
  t.agent = agent::New(*prov, tool::NewRegistry(), t.session, sink, agent::AgentOptions{});
  auto st = t.Run(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kCanceled)) << st.error().message();
  EXPECT_LT(t.sink->Bytes(), size_t{8} << 20);
  EXPECT_TRUE(server.WaitScriptsDone(1, kBound)) << "the stream stayed open";
  EXPECT_TRUE(provider::WaitForNoStreamReaders(kBound));
}

TEST(HostileTurnTest, ShownTextIsNeverShownTwice) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // by request: bytes after the head
    bool cutAfter0;                    // the first answer's connection is cut
    bool ok;
    size_t requests;
    std::string shown;
  } cases[] = {
      {"framing broken after text",
       {ChatTextChunk("hi") + "zz\r\n", ChatTextChunk("hi") + "zz\r\n"}, false, false, 1, "hi"},
      {"cut, then a continuation that starts over",
       {ChatTextChunk("partial answer"),
        ChatTextChunk("partial answer") + ChatTextChunk(", finished") +
            testsupport::ChatStreamEnd()},
       true, true, 2, "partial answer, finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(testsupport::ChatAnswers(c.answers, c.cutAfter0, kBound));
    Turn t(server);
    auto st = t.Run();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    EXPECT_EQ(server.Requests(), c.requests);
    EXPECT_EQ(t.sink->Shown(), c.shown);
  }
}

}  // namespace
}  // namespace hostile_turn
}  // namespace tarnwick
