// `tarnwick doctor`: the built program with a temporary home, the working directory one
// level below it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/log_file.h"
#include "cli_cmd/binary.h"
#include "cli_cmd/shell_line.h"
#include "config/config.h"
#include "doctor/doctor.h"
#include "netclient/netclient.h"
#include "netclient/url.h"

namespace tarnwick::cli {
namespace {

// Each test starts in home/proj. PATH holds only the empty nobwrap folder, so no sandbox program
// is found unless one is written there.
class Doctor : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_.Tree().mkdir("home/proj");
    runner_.Tree().mkdir("nobwrap");
    runner_.SetDir(runner_.Home() + "/proj");
    // No bwrap anywhere on PATH unless a test puts a fake one in the fake-programs folder.
    runner_.SetPath(runner_.Tree().path("nobwrap"));
  }

  // "tarnwick " is 9 characters, and the trailing newline adds one more. So for "tarnwick
  // v0.1.1\n" (16 characters), substr(9, 6) gives "v0.1.1".
  std::string version() {
    auto r = runner_.Run({"version"});
    return r.out.substr(std::string("tarnwick ").size(), r.out.size() - 10);
  }

  // Writes the user configuration that the next doctor run will read.
  void userConfig(const std::string& toml) {
    runner_.Tree().write("home/.config/tarnwick/config.toml", toml);
  }

  // gtest builds a new fixture for each test, so each gets its own temporary tree and environment.
  testsupport::BinaryRunner runner_ = newRunner();
};

// Maps the machine name through `doctor::archName`, the same function the report uses, so the
// expected "linux/..." line matches on any host.
std::string arch() {
  struct utsname u {};
  ::uname(&u);
  return doctor::archName(u.machine);
}

// The whole text report for an empty home. The provider kind, host and proxy summary come from the
// same presets and functions the program uses. The cwd and every path under the home are folded to
// ~. The sandbox line says inactive, because no sandbox program is on PATH.
TEST_F(Doctor, FreshHomeGivesTheWholeTextReport) {
  const config::ProviderEntry zelk = config::ZelkPreset();
  // Only the host of the preset's base URL is shown.
  const std::string host = netclient::ParseUrl(zelk.BaseURL)->host;
  const std::string proxy = netclient::Summary(config::Default().NetworkProxySpec());
  auto r = runner_.Run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "tarnwick " + version() + " doctor\n" + "  system       linux/" + arch() +
                       "\n"
                       "  cwd          ~/proj\n"
                       "  config       not found - using defaults\n"
                       "  user config  ~/.config/tarnwick/config.toml\n"
                       "  model        zelk\n"
                       "\n"
                       "providers\n"
                       "  zelk             " +
                       fmt::format("{:<8} {:<24}", zelk.Kind, host) +
                       " key:missing default\n"
                       "\n"
                       "plugins\n"
                       "  none configured\n"
                       "\n"
                       "codegraph\n"
                       "  enabled      false\n"
                       "  auto_install true\n"
                       "  version      v1.0.0\n"
                       "  resolved     missing\n"
                       "\n"
                       "lsp\n"
                       "  enabled      true\n"
                       "  servers      0 configured overrides\n"
                       "\n"
                       "sessions\n"
                       "  dir          ~/.config/tarnwick/sessions\n"
                       "  saved        0\n"
                       "  bytes        0\n"
                       "\n"
                       "sandbox\n"
                       "  bash         enforce (inactive: no OS sandbox on this host — bash runs "
                       "unconfined)\n"
                       "  network      true\n"
                       "  write_roots  ~/proj\n"
                       "\n"
                       "network\n"
                       "  proxy_mode   auto\n"
                       "  proxy        " +
                       proxy +
                       "\n"
                       "  no_proxy     false\n"
                       "\n"
                       "permissions\n"
                       "  mode         ask\n"
                       "  rules        allow:0 ask:0 deny:0\n");
}

// The fake sandbox program makes the sandbox available, and the key variable is set to a known
// value. The value must appear in neither output form, nor on stderr. The text form shows only
// "key:present", and the bash line loses its inactive note.
TEST_F(Doctor, ASandboxOnPathAndAKeyThatIsSetButNeverShown) {
  runner_.WriteFakeProgram("bwrap", "#!/bin/sh\nexit 0\n");
  runner_.SetEnv(std::string(config::kZelkAPIKeyEnv), "sekrit-value-8231");
  for (const bool json : {false, true}) {
    auto r = runner_.Run(json ? std::vector<std::string>{"doctor", "--json"}
                              : std::vector<std::string>{"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("sekrit-value-8231"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("sekrit-value-8231"), std::string::npos) << r.err;
    if (json) {
      auto doc = nlohmann::json::parse(r.out);
      EXPECT_EQ(doc["providers"][0]["key_present"], true);
      EXPECT_EQ(doc["sandbox"]["available"], true);
      continue;
    }
    EXPECT_NE(r.out.find(" key:present default\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  bash         enforce\n"), std::string::npos) << r.out;
  }
}

// The configuration packs credentials, ports, queries and a literal env token into URLs and plugin
// settings. A provider shows as host:port, or "(no host)" when its URL has a space. A stdio plugin
// shows only its program's base name, and an http plugin its host:port. The fake node logs any
// call to a file, so that file missing proves no plugin was started.
TEST_F(Doctor, ServersAreShownByHostAndProgramOnlyAndNothingIsStarted) {
  const std::string calls = runner_.Tree().path("node-calls");
  runner_.WriteFakeProgram("node", "#!/bin/sh\necho \"$*\" >> '" + calls + "'\n");
  userConfig(
      "default_model = \"p1\"\n"
      "[[providers]]\nname = \"p1\"\nkind = \"openai\"\n"
      "base_url = \"https://ann:pw@api.example.com:8443/v1?key=abc\"\nmodel = \"m\"\n"
      "api_key_env = \"P1_KEY\"\n"
      "[[providers]]\nname = \"p2\"\nkind = \"anthropic\"\nbase_url = \"http://exa mple.com/\"\n"
      "model = \"m\"\n"
      "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\n"
      "args = [\"/opt/mcp/server-everything/dist/index.js\", \"stdio\"]\n"
      "env = { API_TOKEN = \"literal-token-55\" }\n"
      "[[plugins]]\nname = \"files\"\ncommand = \"/usr/local/bin/srv\"\n"
      "[[plugins]]\nname = \"remote\"\ntype = \"http\"\n"
      "url = \"https://user:pw@h:8443/mcp?token=abc\"\nauto_start = false\n");
  auto r = runner_.Run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = splitLines(r.out);
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has(fmt::format("  {:<16} {:<8} {:<24} key:missing default", "p1", "openai",
                              "api.example.com:8443")))
      << r.out;
  EXPECT_TRUE(has(fmt::format("  {:<16} {:<8} {:<24} key:missing", "p2", "anthropic", "(no host)")))
      << r.out;
  EXPECT_TRUE(has("  everything       stdio    node")) << r.out;
  EXPECT_TRUE(has("  files            stdio    srv")) << r.out;
  EXPECT_TRUE(has("  remote           http     h:8443")) << r.out;
  // Each of these fragments would show that a credential, query, argument path or env value leaked
  // into the text report.
  for (const char* secret : {"pw", "abc", "ann", "literal-token-55", "token=", "/opt/mcp"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << "\n" << r.out;
  }
  auto j = runner_.Run({"doctor", "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  auto doc = nlohmann::json::parse(j.out);
  // Index 2 is "remote", the third plugin in file order.
  EXPECT_EQ(doc["plugins"][2]["auto_start"], false);
  EXPECT_EQ(doc["plugins"][2]["target"], "h:8443");
  EXPECT_EQ(doc["providers"][0]["models"], nlohmann::json::array({"m"}));
  EXPECT_EQ(j.out.find("literal-token-55"), std::string::npos);
  EXPECT_FALSE(testing::TempTree::exists(calls)) << "no server is started";
}

// Three .jsonl files are written: a top-level log, an empty top-level file, and a log in a
// subfolder. The expected count is 1, while the byte total is a.size() + b.size(), so the
// subfolder's log is added to the bytes.
TEST_F(Doctor, SessionsAreCountedAndEveryLogBelowIsSummed) {
  provider::Message user;
  user.Role = "user";
  user.Content = "hello";
  const std::string a = agent::EncodeLog({user});
  const std::string b = agent::EncodeLog({user, user});
  runner_.Tree().write("home/.config/tarnwick/sessions/a.jsonl", a);
  runner_.Tree().write("home/.config/tarnwick/sessions/empty.jsonl", "");
  runner_.Tree().write("home/.config/tarnwick/sessions/sub/b.jsonl", b);
  auto r = runner_.Run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The match runs on to the sandbox header, so these two lines must end the sessions section.
  EXPECT_NE(r.out.find("\n  saved        1\n  bytes        " + std::to_string(a.size() + b.size()) +
                       "\n\nsandbox\n"),
            std::string::npos)
      << r.out;
}

// A broken file is tried both as the project file and as the user file, each with a new runner.
// Either way the report still succeeds, with one warning line, no unfolded home, and the default
// model.
TEST_F(Doctor, AConfigurationThatDoesNotDecodeIsOneWarningWithTheHomeFolded) {
  for (const char* file : {"home/proj/tarnwick.toml", "home/.config/tarnwick/config.toml"}) {
    testsupport::BinaryRunner runner = newRunner();
    runner.Tree().mkdir("home/proj");
    runner.SetDir(runner.Home() + "/proj");
    runner.Tree().write(file, "default_model = [unclosed\n");
    auto r = runner.Run({"doctor"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = splitLines(r.out);
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("  warning: ");
    });
    EXPECT_EQ(warnings, 1) << r.out;
    EXPECT_NE(r.out.find("  warning: config "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(runner.Home()), std::string::npos) << "home folded\n" << r.out;
    EXPECT_NE(r.out.find("\n  model        zelk\n"), std::string::npos) << "defaults\n" << r.out;
  }
}

// A file stands where the sessions folder should be. Listing it fails, and the warning shows the
// path with the home folded.
TEST_F(Doctor, ASessionsFolderThatCannotBeListedIsAWarningWithTheHomeFolded) {
  runner_.Tree().write("home/.config/tarnwick/sessions", "a file, not a folder");
  auto r = runner_.Run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n  warning      open ~/.config/tarnwick/sessions: not a directory\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find(runner_.Home()), std::string::npos) << r.out;
}

// A project file declares a plugin. The report shows a warning naming it, and the plugins section
// stays "none configured", so the plugin was not applied.
TEST_F(Doctor, WhatAnUntrustedProjectHeldBackIsAWarning) {
  runner_.Tree().write("home/proj/tarnwick.toml",
                       "[[plugins]]\nname = \"x\"\ncommand = \"/opt/x/srv\"\n");
  auto r = runner_.Run({"doctor"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = splitLines(r.out);
  const auto held = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("  warning: ") && l.find("[[plugins]] \"x\"") != std::string::npos;
  });
  EXPECT_NE(held, lines.end()) << r.out;
  EXPECT_NE(r.out.find("\nplugins\n  none configured\n"), std::string::npos) << r.out;
}

// ordered_json keeps the keys in the order they appear in the text, so comparing lists checks the
// output order.
std::vector<std::string> keysOf(const nlohmann::ordered_json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

using Keys = std::vector<std::string>;

// Keys come in a fixed order, and empty ones are left out. With no project file, `config` has no
// source_path and there is no `warnings` key. A broken project file adds source_path first and a
// `warnings` key last, holding one entry.
TEST_F(Doctor, JsonKeysInOrderWithEmptyOnesLeftOut) {
  auto r = runner_.Run({"doctor", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("}\n"));
  EXPECT_TRUE(r.out.starts_with("{\n  \"version\": ")) << r.out;
  auto doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(keysOf(doc), (Keys{"version", "os", "arch", "cwd", "config", "providers", "codegraph",
                               "lsp", "sessions", "sandbox", "network", "permission"}));
  EXPECT_EQ(keysOf(doc["config"]), (Keys{"user_path", "default_model"}));
  EXPECT_EQ(keysOf(doc["providers"][0]),
            (Keys{"name", "kind", "base_url_host", "models", "api_key_env", "key_present",
                  "is_default", "context_window"}));
  EXPECT_EQ(keysOf(doc["codegraph"]),
            (Keys{"enabled", "auto_install", "version", "cache_dir", "resolved"}));
  EXPECT_EQ(keysOf(doc["lsp"]), (Keys{"enabled", "servers"}));
  EXPECT_EQ(keysOf(doc["sessions"]), (Keys{"dir", "count", "bytes"}));
  EXPECT_EQ(keysOf(doc["sandbox"]), (Keys{"bash", "network", "write_roots", "available"}));
  EXPECT_EQ(keysOf(doc["network"]), (Keys{"proxy_mode", "proxy", "no_proxy"}));
  EXPECT_EQ(keysOf(doc["permission"]), (Keys{"mode", "allow_rules", "ask_rules", "deny_rules"}));
  EXPECT_EQ(doc["os"], "linux");
  EXPECT_EQ(doc["cwd"], "~/proj");
  EXPECT_EQ(doc["codegraph"]["cache_dir"], "~/.cache/tarnwick/codegraph/v1.0.0");

  runner_.Tree().write("home/proj/tarnwick.toml", "default_model = [unclosed\n");
  auto broken = runner_.Run({"doctor", "--json"});
  ASSERT_EQ(broken.status, 0) << broken.err;
  auto bdoc = nlohmann::ordered_json::parse(broken.out);
  EXPECT_EQ(keysOf(bdoc).back(), "warnings");
  EXPECT_EQ(keysOf(bdoc["config"]), (Keys{"source_path", "user_path", "default_model"}));
  ASSERT_EQ(bdoc["warnings"].size(), 1u);
  EXPECT_TRUE(bdoc["warnings"][0].get<std::string>().starts_with("config ")) << broken.out;
}

TEST_F(Doctor, JsonEscapesMarkupCharacters) {
  userConfig(
      "default_model = \"a<b>&c\"\n[[providers]]\nname = \"a<b>&c\"\nkind = \"openai\"\n"
      "base_url = \"http://h/v1\"\nmodel = \"m\"\n");
  auto r = runner_.Run({"doctor", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"name\": \"a\\u003cb\\u003e\\u0026c\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a<b>&c"), std::string::npos) << r.out;
}

// Runs through a shell line so stdout can be /dev/full, where every write fails. The exit status
// is 1, and stderr holds only the write error.
TEST_F(Doctor, AFailedJsonWriteIsTheBareMessageAndStatusOne) {
  const std::string errFile = runner_.Tree().path("err.txt");
  const int status = std::system((shellLine(runner_, runner_.Home() + "/proj",
                                            "doctor --json >/dev/full 2>" + shQuote(errFile)))
                                     .c_str());
  // Checked first, because WEXITSTATUS means something only for a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(testing::TempTree::read(errFile), "write /dev/stdout: no space left on device\n");
}

// An unknown flag exits 2 and leaves stdout empty.
TEST_F(Doctor, AFlagErrorIsStatusTwo) {
  auto r = runner_.Run({"doctor", "--nope"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace tarnwick::cli
