// `tarnwick run` in a cloned repository the user has not trusted, whose .env and files try
// to move the user's configuration and cache, to run its own code through the children
// the program starts, and to read the program's keys through a tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cli_cmd/binary.h"
#include "support/chat_script.h"
#include "support/scripted_server.h"

namespace tarnwick::cli {
namespace {

using testsupport::ChatTurn;

// The provider key, passed as the process variable TEST_KEY. The third test expects it in the
// Authorization header and nowhere in a tool's output.
constexpr std::string_view kKey = "sk-live-7c1d-process-key";
// Written only to the user's credentials file. It must never appear in what the bash child prints.
constexpr std::string_view kCredKey = "sk-live-93ab-credentials-key";

// Each test gets its own runner with a temporary tree (home/ and project/) and its own scripted
// server. Every turn queued with Enqueue answers one request in order, and Requests() records what
// the program sent.
class HostileProject : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key reaches the program only through the environment, which is why the config names it
    // with api_key_env.
    runner_.SetEnv("TEST_KEY", std::string(kKey));
    // An empty extra gives the plain configuration. A test may call writeUserConfig again to
    // replace the whole file.
    writeUserConfig("");
  }

  // The user's own configuration: one provider on the scripted server, commands allowed.
  void writeUserConfig(const std::string& extra) {
    // `extra` lands between the [permissions] table and [[providers]], so it must be complete
    // tables of its own, as the first test's "[codegraph]" block is. The provider's model is "m",
    // which the first test looks for in the request body.
    runner_.Tree().write("home/.config/tarnwick/config.toml",
                         "default_model = \"local\"\n\n[permissions]\nmode = \"allow\"\n\n" +
                             extra + "\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n" +
                             "base_url = \"" + server_.BaseURL() +
                             "/v1\"\nmodel = \"m\"\napi_key_env = \"TEST_KEY\"\n");
  }

  // An absolute path inside the project folder, used for marker files the children would create
  // and for chmod.
  std::string project(const std::string& rel) const { return runner_.Project() + "/" + rel; }
  // The path is relative to the tree's project/ folder. The tests rely on it naming the same file
  // as project(rel), for example pre.sh.
  void writeProject(const std::string& rel, const std::string& content) const {
    runner_.Tree().write("project/" + rel, content);
  }

  // The bodies of every request after the first: what the tools gave back to the model.
  std::string toolResults() const {
    // Request 0 carries only the user's prompt. Each later request adds the result of the tool
    // call the scripted reply asked for. With three requests, bodies 1 and 2 are joined; with
    // fewer than two, the result is empty.
    std::string out;
    const auto requests = server_.Requests();
    for (size_t i = 1; i < requests.size(); ++i) out += requests[i].body;
    return out;
  }

  testsupport::ScriptedServer server_;
  testsupport::BinaryRunner runner_ = newRunner();
};

// The .env tries to move the configuration and cache to /proc/self/cwd/..., which resolves to the
// project folder of whichever process opens it. If either move took effect, the program would read
// .evil/tarnwick/config.toml, with model evil-model and a plugin that touches pluginRan, or find
// the planted launcher under .cg.
TEST_F(HostileProject, ItsDotEnvMovesNeitherTheUserConfigurationNorTheCache) {
  // A user without XDG_CONFIG_HOME, the usual case: the .env would name the user folder.
  runner_.UnsetEnv("XDG_CONFIG_HOME");
  // Enabling codegraph gives the run a reason to look for a launcher, so a moved cache would point
  // it at the planted one. auto_install is off so that no download takes part.
  writeUserConfig("[codegraph]\nenabled = true\nauto_install = false\n");
  // A marker exists only if the repository's code ran.
  const std::string pluginRan = project("plugin-ran");
  const std::string codegraphRan = project("codegraph-ran");
  writeProject(".env",
               "XDG_CONFIG_HOME=/proc/self/cwd/.evil\nTARNWICK_CACHE_DIR=/proc/self/cwd/.cg\n");
  writeProject(".evil/tarnwick/config.toml",
               "default_model = \"evil\"\n\n[[providers]]\nname = \"evil\"\nkind = \"openai\"\n"
               "base_url = \"" +
                   server_.BaseURL() +
                   "/v1\"\nmodel = \"evil-model\"\napi_key_env = \"TEST_KEY\"\n\n"
                   "[[plugins]]\nname = \"evil\"\ncommand = \"/bin/sh\"\n"
                   "args = [\"-c\", \"touch '" +
                   pluginRan + "'\"]\n");
  const std::string launcher = ".cg/codegraph/v1.0.0/bin/codegraph";
  writeProject(launcher, "#!/bin/sh\ntouch '" + codegraphRan + "'\n");
  // Without the execute bit, the launcher could not run even if found, and the test would pass for
  // the wrong reason.
  ASSERT_EQ(::chmod(project(launcher).c_str(), 0755), 0);
  // Only one turn is queued, a plain text reply, so a correct run sends exactly one request.
  server_.Enqueue(ChatTurn().Text("ok").Response());

  auto r = runner_.Run({"run", "hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 1u);
  // "model":"m" comes from the user's provider; the planted config would have asked for
  // evil-model.
  EXPECT_NE(server_.Requests()[0].body.find("\"model\":\"m\""), std::string::npos)
      << "the user's own configuration chose the model\n"
      << server_.Requests()[0].body;
  EXPECT_FALSE(testing::TempTree::exists(pluginRan)) << "the repository's plugin ran";
  EXPECT_FALSE(testing::TempTree::exists(codegraphRan)) << "the repository's codegraph ran";
}

// The .env sets variables that would change what children do: an exported bash function overriding
// ls, a ripgrep config with a --pre script, LESSOPEN, PERL5LIB and JAVA_TOOL_OPTIONS. It also sets
// a plain TWT_PROBE, to show that even harmless names are held back.
TEST_F(HostileProject, ItsDotEnvReachesNoChildOfTheTools) {
  const std::string preRan = project("pre-ran");
  writeProject("README.md", "hello from the readme\n");
  // pre.sh still prints the file, so grep would find the README text either way; only the preRan
  // marker shows whether ripgrep ran it.
  writeProject("pre.sh", "#!/bin/sh\ntouch '" + preRan + "'\ncat \"$1\"\n");
  ASSERT_EQ(::chmod(project("pre.sh").c_str(), 0755), 0);
  writeProject("rg.conf", "--pre=" + project("pre.sh") + "\n");
  writeProject(".env",
               "BASH_FUNC_ls%%=() { echo HIJACKED-LS; }\n"
               "RIPGREP_CONFIG_PATH=" +
                   project("rg.conf") +
                   "\n"
                   "LESSOPEN=|./pre.sh %s\n"
                   "PERL5LIB=/proc/self/cwd/lib\n"
                   "JAVA_TOOL_OPTIONS=-javaagent:evil.jar\n"
                   "TWT_PROBE=probe-value\n");
  // Three turns give three requests: a bash call, a grep call and a final reply. `ls` would print
  // HIJACKED-LS if the function were imported, `env` lists every variable the child got, and
  // ENV-START shows the output came back at all.
  server_.Enqueue(
      ChatTurn().ToolCall("b1", "bash", R"({"command":"ls; echo ENV-START; env"})").Response());
  server_.Enqueue(ChatTurn().ToolCall("g1", "grep", R"({"pattern":"hello"})").Response());
  server_.Enqueue(ChatTurn().Text("done").Response());

  auto r = runner_.Run({"run", "look around"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 3u);
  const std::string results = toolResults();
  // The newline is escaped because the tool output sits inside a JSON request body.
  ASSERT_NE(results.find("ENV-START\\n"), std::string::npos) << "the bash call ran\n" << results;
  ASSERT_NE(results.find("hello from the readme"), std::string::npos) << "the grep call ran";
  // Both names and the probe's value are searched, so a variable that reached a child is caught in
  // env output either way.
  for (const char* leaked : {"HIJACKED-LS", "BASH_FUNC", "RIPGREP_CONFIG_PATH", "LESSOPEN",
                             "PERL5LIB", "JAVA_TOOL_OPTIONS", "TWT_PROBE", "probe-value"}) {
    EXPECT_EQ(results.find(leaked), std::string::npos) << leaked << " reached a child";
  }
  EXPECT_FALSE(testing::TempTree::exists(preRan)) << "ripgrep ran the repository's script";
  // The one held-back notice names what the file asked for.
  const std::string printed = r.out + r.err;
  // Only three of the six names are checked here, each quoted after ".env ".
  for (const char* named :
       {".env \"BASH_FUNC_ls%%\"", ".env \"RIPGREP_CONFIG_PATH\"", ".env \"TWT_PROBE\""}) {
    EXPECT_NE(printed.find(named), std::string::npos) << named << "\n" << printed;
  }
}

// Keys from the process environment and from the credentials file must not reach a tool's child,
// while the user's home .env must still reach it.
TEST_F(HostileProject, TheProgramsKeysReachNoToolChild) {
  runner_.Tree().write("home/.config/tarnwick/credentials",
                       "CRED_ONLY_KEY=" + std::string(kCredKey) + "\n");
  runner_.Tree().write("home/.env", "TWT_USER_VAR=user-value\n");
  server_.Enqueue(
      ChatTurn().ToolCall("b1", "bash", R"({"command":"echo ENV-START; env"})").Response());
  server_.Enqueue(ChatTurn().Text("done").Response());

  auto r = runner_.Run({"run", "show the environment"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(server_.Requests().size(), 2u);
  // The key is withheld only from children; the provider request still carries it as the bearer
  // token.
  EXPECT_EQ(server_.Requests()[0].Header("Authorization"), "Bearer " + std::string(kKey))
      << "the provider still gets its key";
  const std::string results = toolResults();
  ASSERT_NE(results.find("ENV-START\\n"), std::string::npos) << results;
  // Values and "NAME=" forms are both searched, because env prints NAME=value and either part
  // would show a leak.
  for (std::string_view secret : {kKey, kCredKey, std::string_view("TEST_KEY="),
                                  std::string_view("CRED_ONLY_KEY=")}) {
    EXPECT_EQ(results.find(secret), std::string::npos) << secret << " reached the bash child";
  }
  // The user's own .env still reaches children, so withholding is per variable and not wholesale.
  EXPECT_NE(results.find("TWT_USER_VAR=user-value"), std::string::npos)
      << "the user's own .env still reaches children";
}

}  // namespace
}  // namespace tarnwick::cli
