// `tarnwick bot`: the words, the start gates, the doctor and the WeChat login, through the
// built program with a temporary home and project; the override map as a unit.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "bot/weixin/login.h"
#include "cli/bot_cmd.h"
#include "cli_cmd/binary.h"
#include "support/free_port.h"
#include "support/chat_script.h"
#include "support/scripted_server.h"
#include "support/test_proxies.h"

namespace tarnwick::cli {
namespace {

// The exact first line of the bot usage text. Every form in WordsGiveTheUsageAndTheirStatus prints
// the usage on stdout, whatever its status, and the test checks it with starts_with.
const std::string kBotUsageHead = "tarnwick bot — multi-channel IM bot gateway (QQ / Feishu / WeChat)\n";
// The last line of the usage, checked with ends_with. Together with the head and the line count of
// 26, it pins the start, the end and the size of the whole usage.
constexpr std::string_view kBotUsageTail =
    "  All secrets are read from environment variables; never put keys in config files.\n";

// Each test gets its own runner, so each starts from a fresh temporary home and project.
class BotCmd : public ::testing::Test {
 protected:
  // Each write replaces the whole user config file. A loop case therefore sees only its own TOML,
  // never the cases before it.
  void userConfig(const std::string& toml) { runner_.Tree().write("home/.config/tarnwick/config.toml", toml); }

  testsupport::BinaryRunner runner_ = newRunner();
};

// Only the status and stderr differ between the words. Bare "bot" and an unknown word give 2, and
// the three help forms give 0. The unknown word's message ends in a blank line that sets it apart
// from the usage.
TEST_F(BotCmd, WordsGiveTheUsageAndTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"bot"}, 2, ""},
      {{"bot", "--help"}, 0, ""},
      {{"bot", "-h"}, 0, ""},
      {{"bot", "help"}, 0, ""},
      {{"bot", "launch"}, 2, "unknown bot subcommand \"launch\"\n\n"},
  };
  for (const auto& c : cases) {
    auto r = runner_.Run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_TRUE(r.out.starts_with(kBotUsageHead)) << r.out;
    EXPECT_TRUE(r.out.ends_with(kBotUsageTail)) << r.out;
    EXPECT_NE(r.out.find("\nSubcommands:\n  start         启动 bot 网关\n"), std::string::npos);
    EXPECT_NE(r.out.find("  tarnwick bot weixin-login [--timeout SECONDS]\n"), std::string::npos);
    // splitLines drops each line feed and makes no empty entry for the final one. A usage ending
    // in "\n" therefore counts exactly its visible lines.
    EXPECT_EQ(splitLines(r.out).size(), 26u);
  }
}

// Unlike "bot --help", which exits 0 with the usage on stdout, both "-h" on a subcommand's flag
// set and an unknown flag exit 2. Both put the flag listing on stderr.
TEST_F(BotCmd, FlagSetsCarryTheirHelpAndDefaults) {
  auto r = runner_.Run({"bot", "weixin-login", "-h"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage of bot weixin-login:"), std::string::npos) << r.err;
  // The listing shows the timeout's default of 480 seconds next to its help text.
  EXPECT_NE(r.err.find("登录超时时间（秒） (default 480)"), std::string::npos) << r.err;
  r = runner_.Run({"bot", "start", "--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage of bot start:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("启用的平台，逗号分隔：qq,feishu,weixin"), std::string::npos) << r.err;
}

// Every case must fail with status 1 and an empty stdout, each at a different gate. The gates are
// checked in this order: bot enabled, then the allowlist, then at least one channel.
TEST_F(BotCmd, StartGates) {
  struct Case {
    std::string toml;
    std::vector<std::string> extra;
    std::string err;
  };
  // The cases build their TOML by appending sections to this [bot] enabled = true header.
  const std::string enabled = "[bot]\nenabled = true\n";
  // A group list alone (qq_groups) fails the allowlist gate, and so does a user list with enabled
  // = false. An unknown channel name only warns and the run goes on to the channel gate.
  const Case cases[] = {
      {"", {}, "error: bot is not enabled in config — set [bot] enabled = true\n"},
      {enabled + "[bot.allowlist]\nqq_groups = [\"g1\"]\n",
       {},
       "error: bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform "
       "user ids, or set allow_all = true intentionally\n"},
      {enabled + "[bot.allowlist]\nenabled = false\nqq_users = [\"u1\"]\n",
       {},
       "error: bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform "
       "user ids, or set allow_all = true intentionally\n"},
      // allow_all passes the gate; nothing is switched on.
      {enabled + "[bot.allowlist]\nallow_all = true\n",
       {},
       "error: no bot channels enabled — enable at least one in config\n"},
      {enabled + "[bot.allowlist]\nqq_users = [\"u1\"]\n",
       {"--channels", "x"},
       "warning: unknown channel \"x\"\nerror: no bot channels enabled — enable at least one in config\n"},
      // A named channel that is off in the configuration stays off.
      {enabled + "[bot.allowlist]\nqq_users = [\"u1\"]\n",
       {"--channels", "qq, weixin"},
       "error: no bot channels enabled — enable at least one in config\n"},
  };
  for (const auto& c : cases) {
    userConfig(c.toml);
    std::vector<std::string> args = {"bot", "start"};
    // Any extra flags go after "bot start", so "--channels" is parsed by the start subcommand.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = runner_.Run(args);
    EXPECT_EQ(r.status, 1) << c.toml;
    EXPECT_EQ(r.err, c.err) << c.toml;
    EXPECT_EQ(r.out, "") << c.toml;
  }
}

TEST_F(BotCmd, WeixinLoginRefusesWhenWeixinIsOff) {
  // A proxy that nobody serves: any request would fail with a connection error instead.
  runner_.SetEnv("HTTPS_PROXY", "http://127.0.0.1:1");
  // HTTPS_PROXY points at a port nobody serves. Any network attempt would therefore show up as a
  // connection error, so the exact "not enabled" message shows the refusal comes before any
  // request.
  auto r = runner_.Run({"bot", "weixin-login", "--timeout", "5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: weixin bot is not enabled in config\n");
  EXPECT_EQ(r.out, "");
}

// With no user config at all, doctor still exits 0. Every check is printed as a one-line JSON
// object in a fixed order. The allowlist reads "enabled" with zero users on each platform.
TEST_F(BotCmd, DoctorDefaultJSON) {
  auto r = runner_.Run({"bot", "doctor", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "[\n"
            "  {\"name\":\"bot.enabled\",\"status\":\"disabled\",\"detail\":\"bot is not enabled in config\"},\n"
            "  {\"name\":\"bot.qq\",\"status\":\"disabled\",\"detail\":\"\"},\n"
            "  {\"name\":\"bot.feishu\",\"status\":\"disabled\",\"detail\":\"\"},\n"
            "  {\"name\":\"bot.weixin\",\"status\":\"disabled\",\"detail\":\"\"},\n"
            "  {\"name\":\"bot.allowlist\",\"status\":\"enabled\",\"detail\":\"qq=0 feishu=0 weixin=0 users\"}\n"
            "]\n");
  // Besides matching the text byte for byte, the output must parse as JSON.
  EXPECT_TRUE(nlohmann::json::accept(r.out));
}

// Only QQ_SECRET_T is set, so the QQ secret is ok and the Feishu secret is missing. The empty
// Feishu mode is reported as webhook. The allowlist counts users only: qq=2 comes from the two
// qq_users, and feishu_groups leaves feishu=0.
TEST_F(BotCmd, DoctorTextMarksEachCheck) {
  userConfig(
      "[bot]\nenabled = true\n"
      "[bot.allowlist]\nqq_users = [\"a\", \"b\"]\nfeishu_groups = [\"g\"]\n"
      "[bot.qq]\nenabled = true\napp_id = \"123\"\napp_secret_env = \"QQ_SECRET_T\"\n"
      "[bot.feishu]\nenabled = true\nmode = \"\"\napp_secret_env = \"FS_SECRET_T\"\n");
  runner_.SetEnv("QQ_SECRET_T", "s");
  auto r = runner_.Run({"bot", "doctor"});
  EXPECT_EQ(r.status, 0) << r.err;
  // ✓ marks the ok, enabled and open states, and ✗ marks missing and disabled.
  EXPECT_EQ(r.out,
            "  ✓ bot.enabled: ok\n"
            "  ✓ bot.qq.enabled: ok\n"
            "  ✓ bot.qq.app_secret: ok — QQ_SECRET_T is set\n"
            "  ✓ bot.qq.app_id: ok — app_id configured\n"
            "  ✓ bot.feishu.enabled: ok\n"
            "  ✗ bot.feishu.app_secret: missing — FS_SECRET_T is not set\n"
            "  ✗ bot.feishu.app_id: missing — app_id is empty\n"
            "  ✓ bot.feishu.mode: ok — webhook\n"
            "  ✗ bot.weixin: disabled\n"
            "  ✓ bot.allowlist: enabled — qq=2 feishu=0 weixin=0 users\n");
}

// With no config, each platform has a single disabled line and no sub-checks.
TEST_F(BotCmd, DoctorTextDefaultAndAllowlistStates) {
  auto r = runner_.Run({"bot", "doctor"});
  EXPECT_EQ(r.out,
            "  ✗ bot.enabled: disabled — bot is not enabled in config\n"
            "  ✗ bot.qq: disabled\n"
            "  ✗ bot.feishu: disabled\n"
            "  ✗ bot.weixin: disabled\n"
            "  ✓ bot.allowlist: enabled — qq=0 feishu=0 weixin=0 users\n");
  // allow_all = true reads "open" with a warning. enabled = false with no users reads "missing"
  // and names the start refusal. Each case rewrites the config file, so only the [bot.allowlist]
  // section is present.
  const std::pair<std::string, std::string> cases[] = {
      {"allow_all = true\n", "  ✓ bot.allowlist: open — allow_all=true — every reachable user can trigger local tools\n"},
      {"enabled = false\n", "  ✗ bot.allowlist: missing — bot start will refuse without allowlist or allow_all=true\n"},
  };
  for (const auto& [toml, line] : cases) {
    userConfig("[bot.allowlist]\n" + toml);
    r = runner_.Run({"bot", "doctor"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with(line)) << r.out;
  }
}

// The three runs show the order of token sources. First there is neither, so the token is missing
// and the login command is suggested. Then a saved account file named after account_id is enough.
// Then the environment variable is reported even though the file still exists.
TEST_F(BotCmd, DoctorWeixinTokenFromSavedAccount) {
  userConfig("[bot.weixin]\nenabled = true\naccount_id = \"acct\"\ntoken_env = \"WX_TOKEN_T\"\n");
  auto r = runner_.Run({"bot", "doctor"});
  EXPECT_NE(r.out.find("  ✗ bot.weixin.token: missing — WX_TOKEN_T is not set; run `tarnwick bot "
                       "weixin-login` to save an iLink account\n"),
            std::string::npos)
      << r.out;
  // The file name acct.json follows account_id = "acct" from the config above.
  runner_.Tree().write("home/.config/tarnwick/weixin/accounts/acct.json",
                       bot::weixin::encodeAccount({"tok", "http://127.0.0.1:1", "u", "now"}));
  r = runner_.Run({"bot", "doctor"});
  EXPECT_NE(r.out.find("  ✓ bot.weixin.enabled: ok\n  ✓ bot.weixin.token: ok — saved iLink account is available\n"),
            std::string::npos)
      << r.out;
  // The variable now wins over the saved account, and the detail names it.
  runner_.SetEnv("WX_TOKEN_T", "t");
  r = runner_.Run({"bot", "doctor"});
  EXPECT_NE(r.out.find("  ✓ bot.weixin.token: ok — WX_TOKEN_T is set\n"), std::string::npos) << r.out;
}

// The detail echoes the configured variable name. A tab, a raw control byte, or quotes and HTML
// characters must not break the JSON. doc[2] is bot.qq.app_secret, after bot.enabled and
// bot.qq.enabled.
TEST_F(BotCmd, DoctorJSONStaysJSONForControlBytesInNames) {
  const std::string names[] = {"A\tB", std::string("C\x01") + "D", "E—\"<&>"};
  for (const auto& name : names) {
    nlohmann::json esc = name;
    userConfig("[bot.qq]\nenabled = true\napp_secret_env = " + esc.dump() + "\n");
    auto r = runner_.Run({"bot", "doctor", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json doc;
    ASSERT_NO_THROW(doc = nlohmann::json::parse(r.out)) << r.out;
    EXPECT_EQ(doc[2]["name"], "bot.qq.app_secret");
    EXPECT_EQ(doc[2]["detail"], name + " is not set");
  }
  // Ordinary non-ASCII text and HTML characters keep their bytes.
  EXPECT_EQ(botDoctorJSON({{"n", "ok", "E—\"<&>"}}),
            "[\n  {\"name\":\"n\",\"status\":\"ok\",\"detail\":\"E—\\\"<&>\"}\n]\n");
}


// `bot start` with Feishu in webhook mode against the scripted model server; every request
// to the platform goes to a recording proxy whose upstream closes at once, so no test
// reaches the real platform.
class BotStart : public ::testing::Test {
 protected:
  // TEST_KEY is the model provider's key and FEISHU_BOT_APP_SECRET gives the Feishu adapter a
  // secret. NO_PROXY keeps the loopback model server direct, while platform traffic goes to the
  // recording proxy. debounce_ms = 1 keeps the reply prompt. require_mention = false lets a plain
  // p2p text through. verification_token must match the token postMessage sends.
  void SetUp() override {
    runner_.SetEnv("TEST_KEY", "k");
    runner_.SetEnv("FEISHU_BOT_APP_SECRET", "s");
    runner_.SetEnv("HTTPS_PROXY", proxy_.URL("http"));
    runner_.SetEnv("HTTP_PROXY", proxy_.URL("http"));
    runner_.SetEnv("NO_PROXY", "127.0.0.1");
    runner_.Tree().write(
        "home/.config/tarnwick/config.toml",
        "default_model = \"local\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"" +
            server_.BaseURL() +
            "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n\n[codegraph]\nenabled = false\n\n"
            "[bot]\nenabled = true\ndebounce_ms = 1\n[bot.allowlist]\nfeishu_users = [\"ou_user\"]\n"
            "[bot.feishu]\nenabled = true\napp_id = \"cli_x\"\nverification_token = \"vtok\"\n"
            "require_mention = false\nwebhook_port = " +
            std::to_string(port_) + "\n");
  }

  // Waits until the webhook port accepts a connection, or the bound passes.
  bool waitListening() {
    // The loop has a 30-second bound. It yields between attempts rather than sleeping, so it
    // returns as soon as the adapter binds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // A descriptor of 0 or more means the connection succeeded. It is closed at once because
      // only reachability matters.
      int fd = testsupport::LoopbackServer::ConnectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // The body is a schema 2.0 im.message.receive_v1 event. The message content is itself a JSON
  // string ({"text": ...}) nested in the body. The sender's open_id ou_user is the one entry in
  // feishu_users, so the allowlist lets it through.
  httplib::Result postMessage(const std::string& text) {
    nlohmann::json message{{"message_id", "om_1"},
                           {"chat_id", "oc_chat"},
                           {"chat_type", "p2p"},
                           {"message_type", "text"},
                           {"content", nlohmann::json{{"text", text}}.dump()}};
    nlohmann::json body{
        {"schema", "2.0"},
        {"header",
         {{"event_id", "ev-1"}, {"event_type", "im.message.receive_v1"}, {"token", "vtok"}, {"create_time", "1"}}},
        {"event",
         {{"sender", {{"sender_id", {{"open_id", "ou_user"}, {"union_id", "on_user"}, {"user_id", "uid"}}},
                      {"sender_type", "user"}}},
          {"message", message}}}};
    // The test posts straight to the webhook port from this process. No proxy applies here.
    httplib::Client c("127.0.0.1", port_);
    return c.Post("/feishu/event", body.dump(), "application/json");
  }

  // The port is picked before the program starts and passed to it as webhook_port in SetUp.
  int port_ = testsupport::FreeLoopbackPort();
  testsupport::ScriptedServer server_;
  testsupport::ClosingServer upstream_;
  // This member depends on upstream_.Port(), so it has to be declared after upstream_. Members are
  // built in declaration order.
  testsupport::TestProxy proxy_{testsupport::TestProxy::Protocol::kHttp, upstream_.Port()};
  testsupport::BinaryRunner runner_ = newRunner();
};

// The same fixture runs the whole cycle twice, once with SIGTERM and once with SIGINT. Each round
// queues one reply, and before counts the requests from earlier rounds. The second round therefore
// waits for a new request rather than the old one.
TEST_F(BotStart, MessageReachesTheModelAndAStopSignalEndsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    server_.Enqueue(testsupport::ChatTurn().Text("pong").Response());
    const size_t before = server_.Requests().size();
    auto child = runner_.Start({"bot", "start", "--channels", "feishu"});
    ASSERT_TRUE(waitListening()) << sig;
    auto posted = postMessage("ping from feishu");
    ASSERT_TRUE(posted) << sig;
    EXPECT_EQ(posted->status, 200) << sig;
    // On timeout the child is stopped before FAIL so it does not outlive the test. Its stderr
    // becomes the failure message.
    if (!server_.WaitForRequests(before + 1, std::chrono::seconds(60))) {
      child->Signal(SIGTERM);
      FAIL() << child->Wait().err;
    }
    EXPECT_NE(server_.Requests().back().body.find("ping from feishu"), std::string::npos);
    // The answer heads for the platform (through the proxy, which never reaches it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The proxy records the target of each request it receives. A feishu.cn target shows the reply
    // was sent toward the platform, even though the upstream closes without answering.
    auto sawFeishu = [&] {
      auto t = proxy_.Targets();
      return std::any_of(t.begin(), t.end(), [](const std::string& s) { return s.find("feishu.cn") != std::string::npos; });
    };
    while (!sawFeishu() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(sawFeishu());
    ASSERT_TRUE(child->Signal(sig));
    auto r = child->Wait();
    EXPECT_EQ(r.status, 0) << sig << r.err;
    EXPECT_TRUE(r.err.starts_with("tarnwick bot starting (model: local, channels: feishu)...\nversion: v0.1.1\n"))
        << r.err;
    EXPECT_NE(r.err.find("\n\nshutting down...\n"), std::string::npos) << r.err;
    // find and rfind agree only when "shutting down..." appears exactly once.
    EXPECT_EQ(r.err.find("shutting down..."), r.err.rfind("shutting down...")) << r.err;
    EXPECT_NE(r.err.find("platform=feishu"), std::string::npos) << r.err;
    // A doubled component label would mean the logger attached the field twice.
    EXPECT_EQ(r.err.find("component=bot_gateway component=bot_gateway"), std::string::npos) << r.err;
    // The port is released: the adapter was stopped before the process ended.
    const int fd = testsupport::LoopbackServer::ConnectLoopback(port_);
    // The descriptor is closed before the check so a still-listening port does not leak it.
    if (fd >= 0) ::close(fd);
    EXPECT_LT(fd, 0);
  }
}

// No --channels is given, so the Feishu channel comes from the config alone. SIGHUP is not
// handled: the process dies by the signal, so the status is -1, the signal is recorded and no
// shutdown message is printed.
TEST_F(BotStart, HangUpKeepsItsDefaultEffect) {
  auto child = runner_.Start({"bot", "start"});
  ASSERT_TRUE(waitListening());
  ASSERT_TRUE(child->Signal(SIGHUP));
  auto r = child->Wait();
  EXPECT_EQ(r.status, -1) << r.err;
  EXPECT_EQ(r.signal, SIGHUP);
  EXPECT_EQ(r.err.find("shutting down..."), std::string::npos) << r.err;
}

// botChannelConfigs returns nullopt when no connection yields an override. That happens for an
// empty list, a disabled entry, an unknown provider, or an entry whose model is ignored and whose
// root is empty. Provider, model and root are trimmed. For one platform, a later entry that sets
// something replaces the earlier one whole, root included. A later entry that sets nothing leaves
// the earlier one.
TEST(BotChannelConfigs, Table) {
  using Conns = std::vector<config::BotConnectionConfig>;
  using Map = std::map<bot::Platform, bot::ChannelConfig>;
  auto conn = [](std::string provider, bool enabled, std::string model, std::string root) {
    config::BotConnectionConfig c;
    c.Provider = std::move(provider);
    c.Enabled = enabled;
    c.Model = std::move(model);
    c.WorkspaceRoot = std::move(root);
    return c;
  };
  struct Case {
    const char* name;
    Conns conns;
    // useModel and useRoot say whether the connection's model and root are taken. The "model flag
    // given" case passes useModel = false, and its entry then has nothing to set.
    bool useModel, useRoot;
    std::optional<Map> want;
  };
  const Case cases[] = {
      {"empty list", {}, true, true, std::nullopt},
      {"feishu model", {conn(" feishu ", true, " m1 ", "")}, true, true, Map{{"feishu", {"m1", ""}}}},
      {"model flag given", {conn("feishu", true, "m1", "")}, false, true, std::nullopt},
      {"disabled", {conn("feishu", false, "m1", "/r")}, true, true, std::nullopt},
      {"unknown provider", {conn("slack", true, "m1", "/r")}, true, true, std::nullopt},
      {"later replaces", {conn("qq", true, "m1", "/r1"), conn("qq", true, "m2", "")}, true, true,
       Map{{"qq", {"m2", ""}}}},
      {"later blank connection leaves the earlier entry", {conn("qq", true, "m1", ""), conn("qq", true, "", "")}, true, false,
       Map{{"qq", {"m1", ""}}}},
      {"root only", {conn("weixin", true, "m", " /w ")}, false, true, Map{{"weixin", {"", "/w"}}}},
  };
  for (const auto& c : cases) {
    // The two results must agree on being empty, and when present, on every platform's model and
    // root.
    auto got = botChannelConfigs(c.conns, c.useModel, c.useRoot);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    ASSERT_EQ(got->size(), c.want->size()) << c.name;
    for (const auto& [p, want] : *c.want) {
      EXPECT_EQ(got->at(p).Model, want.Model) << c.name;
      EXPECT_EQ(got->at(p).WorkspaceRoot, want.WorkspaceRoot) << c.name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::cli
