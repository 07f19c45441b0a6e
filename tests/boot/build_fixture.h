// The Build fixtures shared by the composition-root test files: a temporary home with the
// user's configuration, Build run with a recording sink and captured standard error, every
// built controller closed and no child left at the end; and a controller driven through
// turns against the scripted model server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "boot/build.h"
#include "boot_fixture.h"
#include "installsource/install_source.h"
#include "plugin/plugin_test_util.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"

namespace tarnwick::boot::testutil {

using plugin::testutil::LiveChildrenRunning;
using tarnwick::testing::Eventually;

inline constexpr std::string_view kBaseConfig = R"(default_model = "local/m"

[[providers]]
name = "local"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
api_key_env = "TW_KEY"
models = ["m", "m2"]

[codegraph]
enabled = false
)";

class BuildTest : public BootTest {
 protected:
  BuildTest() {
    testutil::RegisterOnce();
    env_.Unset("TW_KEY");
  }
  ~BuildTest() override {
    for (auto& c : built_) c->Close();
    EXPECT_TRUE(Eventually([&] { return LiveChildrenRunning(tmp_.root()).empty(); }));
    EXPECT_TRUE(Eventually([] { return LiveChildrenRunning(plugin::testutil::kFixture).empty(); }));
  }
  void Config(std::string_view extra = "") {
    tmp_.write("xdg/tarnwick/config.toml", std::string(kBaseConfig) + std::string(extra));
  }
  Options Opts() {
    Options o;
    o.WorkspaceRoot = project_;
    o.Sink = sink;
    o.Stderr = [this](std::string_view text) {
      std::lock_guard lock(errMu_);
      err_ += text;
    };
    return o;
  }
  std::expected<Built, base::Error> Run(Options o) {
    auto b = BuildParts(bg, std::move(o));
    if (b) built_.push_back(b->controller);
    return b;
  }
  Built MustRun(Options o) {
    auto b = Run(std::move(o));
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : Built{};
  }
  std::string Err() {
    std::lock_guard lock(errMu_);
    return err_;
  }

  base::Context bg;
  std::shared_ptr<testsupport::RecordingSink> sink = std::make_shared<testsupport::RecordingSink>();
  std::vector<std::shared_ptr<control::Controller>> built_;
  std::mutex errMu_;
  std::string err_;
};

class ControllerTurnTest : public BuildTest {
 protected:
  /// Builds against a scripted model that runs `npm run build` once, enables interactive
  /// approval, runs the turn and answers its approval with "always allow".
  void AlwaysAllowNpmBuild(const std::function<void()>& beforeTurn = {}) {
    env_.Set("TW_KEY", "sk");
    WriteServerConfig(server.BaseURL(), "TW_KEY");
    server.Enqueue(testsupport::ChatTurn()
                       .ToolCall("call_1", "bash", R"({"command":"npm run build"})")
                       .Response());
    server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
    Built b = MustRun(Opts());
    ASSERT_TRUE(b.controller);
    b.controller->EnableInteractiveApproval();
    if (beforeTurn) beforeTurn();
    b.controller->SendWithRaw("build it", "build it");
    ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kApprovalRequest).empty(); },
                           std::chrono::seconds(30)));
    b.controller->Approve(sink->OfKind(event::Kind::kApprovalRequest)[0].Approval.ID, true, false,
                          true);
    ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); },
                           std::chrono::seconds(60)));
  }
  /// Writes project/src/.mcp.json with server-filesystem as "fs" over data and returns the
  /// id of its install plan: plans are deterministic, so the model can echo this one.
  std::string PlanFilesystemInstall(const std::string& pkg, const std::string& data) {
    tmp_.write("project/src/.mcp.json", R"({"mcpServers":{"fs":{"command":"node","args":[")" + pkg +
                                            R"(",")" + data + R"("]}}})");
    auto planner = installsource::NewTool(project_, "", nullptr, nullptr, nullptr, nullptr);
    tool::Result planned = planner->Execute(base::Context(), R"({"source":"src"})");
    EXPECT_FALSE(planned.Err) << planned.Err.message();
    auto plan = base::ParseJson(planned.Output);
    return plan && plan->contains("planId") ? (*plan)["planId"].get<std::string>() : "";
  }
  std::vector<event::Event> NoticesWith(std::string_view needle) {
    std::vector<event::Event> out;
    for (const auto& e : sink->OfKind(event::Kind::kNotice)) {
      if (e.Text.find(needle) != std::string::npos) out.push_back(e);
    }
    return out;
  }
  testsupport::ScriptedServer server;
};

}  // namespace tarnwick::boot::testutil
