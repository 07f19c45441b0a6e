// A gateway over the in-process fake adapter, with real controllers built by the
// composition root against the scripted model server, in a temporary home.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bot/fake_adapter.h"
#include "bot/gateway.h"
#include "support/boot_home.h"
#include "support/chat_script.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/proc_watch.h"
#include "support/scripted_server.h"

namespace tarnwick::bot::testutil {

using tarnwick::testing::Eventually;

/// The model's side: a prompt holding kNeedsApproval asks to run a command that needs the
/// user's approval, one holding kAsks puts a question set, a tool result is answered with
/// "done", anything else with "ok".
inline constexpr std::string_view kNeedsApproval = "NEEDS-APPROVAL";
inline constexpr std::string_view kAsks = "ASKS-QUESTION";

inline testsupport::ScriptedResponse ModelAnswer(const testsupport::RecordedRequest& r) {
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  std::string last = body.is_object() && body.contains("messages") && !body["messages"].empty()
                         ? body["messages"].back().dump()
                         : "";
  if (last.find(R"("role":"tool")") != std::string::npos) {
    return testsupport::ChatTurn().Text("done").Response();
  }
  if (last.find(kNeedsApproval) != std::string::npos) {
    return testsupport::ChatTurn().ToolCall("call_1", "bash", R"({"command":"npm run build"})").Response();
  }
  if (last.find(kAsks) != std::string::npos) {
    return testsupport::ChatTurn()
        .ToolCall("call_2", "ask",
                  R"({"questions":[{"header":"Lib","question":"Which library?","options":[{"label":"A"},{"label":"B"},{"label":"C"}]}]})")
        .Response();
  }
  return testsupport::ChatTurn().Text("ok").Response();
}

class GatewayTest : public testsupport::BootHomeTest {
 protected:
  GatewayTest() {
    testsupport::RegisterBootKindsOnce();
    env_.Set("TW_BOT_KEY", "sk");
    WriteServerConfig(server.BaseURL(), "TW_BOT_KEY");
    server.Route("POST", "/v1/chat/completions", ModelAnswer);
    cfg.WorkspaceRoot = project_;
    cfg.Allowlist.AllowAll = true;
    cfg.Enabled = {{std::string(kPlatformWeixin), true}};
    cfg.Clock = clock;
  }
  ~GatewayTest() override {
    gw.reset();
    cancel();
    for (const auto& r : logs.Records()) {
      for (const auto& f : r.fields) {
        for (const auto& id : userIDs_) {
          EXPECT_EQ(f.value.find(id), std::string::npos) << r.message << " " << f.key << " shows a user id";
        }
      }
    }
    EXPECT_TRUE(Eventually([] { return tarnwick::testing::LiveDescendants(::getpid()).empty(); }));
  }

  void StartGateway() {
    std::map<bot::Platform, std::shared_ptr<Adapter>> adapters;
    adapters[adapter->Platform()] = adapter;
    gw = NewGateway(cfg, adapters);
    ASSERT_TRUE(gw->Start(ctx));
  }
  /// A message of user in chat (the user's own dm chat by default).
  InboundMessage Msg(const std::string& user, const std::string& text, const std::string& chatType = "dm",
                     std::string chatID = "") {
    userIDs_.insert(user);
    InboundMessage m;
    m.Platform = adapter->Platform();
    m.ChatType = chatType;
    m.ChatID = chatID.empty() ? "chat-" + user : chatID;
    m.UserID = user;
    m.UserName = "Ann";
    m.Text = text;
    m.MessageID = "in-" + std::to_string(++msgSeq_);
    return m;
  }
  void Push(const InboundMessage& m) { ASSERT_TRUE(adapter->Push(m)); }
  /// Waits until some sent text satisfies pred; the index of the first such, or -1.
  int WaitSent(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    int found = -1;
    Eventually(
        [&] {
          auto texts = adapter->Texts();
          for (size_t i = 0; i < texts.size(); ++i) {
            if (pred(texts[i])) {
              found = static_cast<int>(i);
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }
  int WaitText(const std::string& text) {
    return WaitSent([&](const std::string& t) { return t == text; });
  }
  /// The approval id of the first approval prompt sent to chatID.
  std::string WaitApproval(const std::string& chatID) {
    std::string id;
    Eventually(
        [&] {
          for (const auto& m : adapter->Sent()) {
            if (m.ChatID != chatID || m.Text.find("需要批准操作") == std::string::npos) continue;
            auto at = m.Text.find("ID: `");
            id = m.Text.substr(at + 5, m.Text.find('`', at + 5) - at - 5);
            return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    return id;
  }
  /// The model requests whose last message holds needle.
  std::vector<testsupport::RecordedRequest> RequestsWith(std::string_view needle) {
    std::vector<testsupport::RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.body.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  std::vector<base::log::Record> LogsNamed(std::string_view message) {
    std::vector<base::log::Record> out;
    for (auto& r : logs.Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  testsupport::LogCapture logs{base::log::Level::kDebug};
  testsupport::ScriptedServer server;
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>();
  GatewayConfig cfg;
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context());
  base::Context ctx = life_.first;
  base::CancelFunc cancel = life_.second;
  std::unique_ptr<BotGateway> gw;

 private:
  std::set<std::string> userIDs_;
  int msgSeq_ = 0;
};

}  // namespace tarnwick::bot::testutil
