// The wizard and the no-argument path of the built program in a real terminal (tmux),
// against the standalone scripted server for model lists.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <toml++/toml.h>

#include "proc/proc.h"
#include "support/binary_runner.h"
#include "support/build_paths.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"
#include "support/tmux.h"

namespace tarnwick::cli {
namespace {

using testsupport::BinaryRunner;
using testsupport::Tmux;

// The chat's start banner, which the hand-over to the chat ends in.
constexpr const char* kChatTip = "Context is kept across turns. Type 'exit' or Ctrl-D to quit.";

const std::string kListedModels = R"({"object":"list","data":[{"id":"m2"},{"id":"m1"}]})";

// The standalone scripted server answering GET /v1/models (and /models) with status.
class ModelServer {
 public:
  explicit ModelServer(int status, std::string body = kListedModels) {
    testsupport::ServerScript script;
    script.gets = {{"/v1/models", status, body}, {"/models", status, body},
                   {"/v1/v1/models", status, body}};
    tree_.write("script.json", testsupport::EncodeScript(script));
    cmd_.Path = TW_SCRIPTED_SERVER_TOOL;
    cmd_.Args = {"--script", tree_.path("script.json"), "--port-file", tree_.path("port"),
                 "--log", tree_.path("log.jsonl"), "--lifetime", "300"};
    cmd_.Stdout = proc::Stdio::kNull;
    EXPECT_TRUE(proc::Start(cmd_));
    EXPECT_TRUE(testing::Eventually([&] { return testing::TempTree::exists(tree_.path("port")); }));
    port_ = std::stoi(testing::TempTree::read(tree_.path("port")));
  }
  ~ModelServer() {
    ::kill(static_cast<pid_t>(cmd_.Process->Pid()), SIGTERM);
    (void)cmd_.Process->Wait(base::Context::Background());
  }
  int Port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string Log() const { return testing::TempTree::read(tree_.path("log.jsonl")); }

 private:
  testing::TempTree tree_;
  proc::Cmd cmd_;
  int port_ = 0;
};

// One run of the program in a 100×30 pane: the terminal mode is recorded before and
// after it, and the exit status read from the pane.
class PaneRun {
 public:
  PaneRun(BinaryRunner& r, const std::vector<std::string>& args,
          const std::vector<std::string>& drop = {}) : r_(r) {
    std::filesystem::remove(r.Tree().path("status"));
    std::string cmd = "stty -a > ../stty.before; " + Tmux::quote(TW_BINARY);
    for (const std::string& a : args) cmd += " " + Tmux::quote(a);
    cmd += "; s=$?; stty -a > ../stty.after; echo $s > ../status.tmp; mv ../status.tmp ../status; exit $s";
    std::vector<std::string> env;
    for (const std::string& e : r.Environment()) {
      bool skip = false;
      for (const std::string& d : drop) skip = skip || e.starts_with(d + "=");
      if (!skip) env.push_back(e);
    }
    env.push_back("TERM=xterm-256color");
    tmux_ = std::make_unique<Tmux>(r.Project(), 100, 30,
                                   std::vector<std::string>{"bash", "--norc", "-c", cmd}, env);
  }
  Tmux& t() { return *tmux_; }
  // tmux drops a row's trailing blanks, so a prompt is looked for without them.
  bool see(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    bool ok = wait([&](const std::string& s) { return s.find(text) != std::string::npos; });
    EXPECT_TRUE(ok) << "waiting for: " << text << "\n" << tmux_->capture(true);
    return ok;
  }
  // A text the pane may wrap at any column: the pane and the text are compared without
  // their blanks and line ends.
  bool seeWrapped(const std::string& text) {
    const std::string want = unwrapped(text);
    bool ok = wait([&](const std::string& s) { return unwrapped(s).find(want) != std::string::npos; });
    EXPECT_TRUE(ok) << "waiting for: " << text << "\n" << tmux_->capture(true);
    return ok;
  }
  static std::string unwrapped(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != ' ' && c != '\n') out += c;
    }
    return out;
  }
  void key(const std::string& k, const std::string& thenSee) {
    tmux_->keys({k});
    see(thenSee);
  }
  void line(const std::string& text, const std::string& thenSee) {
    if (!text.empty()) tmux_->type(text);
    tmux_->keys({"Enter"});
    see(thenSee);
  }
  // The wrapper writes the status to a file: tmux does not always collect an ended
  // pane's status.
  int status() {
    const std::string file = r_.Tree().path("status");
    int st = testing::Eventually([&] { return testing::TempTree::exists(file); },
                                 missed_ ? std::chrono::seconds(0) : std::chrono::seconds(60))
                 ? std::atoi(testing::TempTree::read(file).c_str())
                 : -1;
    seen_ += tmux_->capture(true);
    return st;
  }
  std::string all() const { return seen_; }
  bool sameTerminalMode() const {
    const std::string before = testing::TempTree::read(r_.Tree().path("stty.before"));
    return !before.empty() && before == testing::TempTree::read(r_.Tree().path("stty.after"));
  }

 private:
  // Polls the pane with its history until pred holds, keeping all it saw. After a first
  // miss the pane is not what the test expects, and a program that never started would
  // make every later step wait its whole bound: later waits look once.
  bool wait(const std::function<bool(const std::string&)>& pred) {
    auto look = [&](const std::string& s) {
      seen_ += s;
      return pred(s);
    };
    if (missed_) return look(tmux_->capture(true));
    missed_ = !tmux_->waitFor(look, true);
    return !missed_;
  }

  BinaryRunner& r_;
  std::unique_ptr<Tmux> tmux_;
  std::string seen_;
  bool missed_ = false;
};

// From the language menu to the URL prompt of the custom provider.
void upToBaseURL(PaneRun& p) {
  p.see("Language · 语言");
  p.key("Enter", "Select providers to enable");
  p.see("Welcome to tarnwick");
  p.key("j", "❯ [ ] Custom Model ");
  p.key("Space", "❯ [x] Custom Model ");
  p.key("Enter", "Select add method");
  p.key("j", "❯ Fetch models from URL");
  p.key("Enter", "Enter Base URL: ");
}

std::string mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", st.st_mode & 07777);
  return buf;
}

TEST(WizardTmux, CustomProviderFromURLEndToEnd) {
  ModelServer server(200);
  BinaryRunner r(TW_BINARY);
  PaneRun p(r, {"setup"});
  upToBaseURL(p);
  p.line(server.BaseURL(), "Enter API Key env var name [CUSTOM_API_KEY]: ");
  p.line("", "Enter API Key: ");
  p.t().type("sk-test-123");
  p.line("", "Found 2 models for custom");
  p.see("Select models to enable for custom");
  p.key("Space", "❯ [x] m1");
  p.key("j", "❯ [ ] m2");
  p.key("Space", "❯ [x] m2");
  const std::string name = "custom-127-0-0-1-" + std::to_string(server.Port());
  p.key("Enter", "Added custom model: " + name + "/m1");
  p.see("Re-enter CUSTOM_API_KEY? [y/N]: ");
  p.line("", "saving existing value of CUSTOM_API_KEY to ~/.config/tarnwick/credentials");
  p.see("✓ Wrote ~/.config/tarnwick/config.toml");
  p.see("✓ Wrote ~/.config/tarnwick/credentials");
  p.see("◆ Setup complete.");
  p.see("Try: tarnwick chat");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.all().find("sk-test-123"), std::string::npos);
  EXPECT_TRUE(p.sameTerminalMode());

  // The file's values as a TOML reader sees them (the writer aligns some keys' "=").
  const std::string cfg = testing::TempTree::read(r.ConfigDir() + "/config.toml");
  EXPECT_EQ(cfg.find("sk-test-123"), std::string::npos);
  toml::table doc;
  try {
    doc = toml::parse(cfg);
  } catch (const toml::parse_error& e) {
    FAIL() << e.what() << "\n" << cfg;
  }
  EXPECT_EQ(doc["language"].value<std::string>(), "en") << cfg;
  EXPECT_EQ(doc["default_model"].value<std::string>(), name) << cfg;
  EXPECT_EQ(doc["codegraph"]["enabled"].value<bool>(), false) << cfg;
  const toml::array* providers = doc["providers"].as_array();
  ASSERT_TRUE(providers && providers->size() == 1) << cfg;
  const toml::node_view<const toml::node> entry{providers->get(0)};
  EXPECT_EQ(entry["name"].value<std::string>(), name);
  EXPECT_EQ(entry["kind"].value<std::string>(), "openai");
  EXPECT_EQ(entry["base_url"].value<std::string>(), server.BaseURL());
  EXPECT_EQ(entry["api_key_env"].value<std::string>(), "CUSTOM_API_KEY");
  EXPECT_EQ(entry["context_window"].value<int64_t>(), 128000);
  const toml::array* models = entry["models"].as_array();
  ASSERT_TRUE(models && models->size() == 2) << cfg;
  EXPECT_EQ(models->get(0)->value<std::string>(), "m1");
  EXPECT_EQ(models->get(1)->value<std::string>(), "m2");

  const std::string creds = r.ConfigDir() + "/credentials";
  EXPECT_EQ(testing::TempTree::read(creds), "CUSTOM_API_KEY=sk-test-123\n");
  EXPECT_EQ(mode(creds), "0600");
  EXPECT_NE(server.Log().find(R"(["Authorization","Bearer sk-test-123"])"), std::string::npos)
      << server.Log();
}

// A model id from the endpoint that carries a clipboard write (OSC 52) and a title change
// is drawn without them, in the menu and in the line that confirms the choice.
TEST(WizardTmux, FetchedModelIdsAreDrawnWithoutTheirEscapes) {
  ModelServer server(
      200, R"({"object":"list","data":[{"id":"m1\u001b]52;c;cHduZWQ=\u0007\u001b]2;pwned\u0007"},{"id":"m2"}]})");
  BinaryRunner r(TW_BINARY);
  PaneRun p(r, {"setup"});
  p.t().run({"set-option", "-g", "set-clipboard", "on"});
  p.t().run({"select-pane", "-t", "t", "-T", "keep"});
  upToBaseURL(p);
  p.line(server.BaseURL(), "Enter API Key env var name [CUSTOM_API_KEY]: ");
  p.line("", "Enter API Key: ");
  p.t().type("sk-test-123");
  p.line("", "Found 2 models for custom");
  p.see("Select models to enable for custom");
  p.key("Space", "❯ [x] m1 ");
  p.key("j", "❯ [ ] m2");
  p.key("k", "❯ [x] m1 ");
  const std::string name = "custom-127-0-0-1-" + std::to_string(server.Port());
  p.key("Enter", "Added custom model: " + name + "/m1");
  EXPECT_EQ(p.t().display("#{pane_title}"), "keep");
  EXPECT_EQ(p.t().run({"list-buffers"}), "") << "the clipboard was written";
  p.see("Re-enter CUSTOM_API_KEY? [y/N]: ");
  p.line("", "◆ Setup complete.");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.t().display("#{pane_title}"), "keep");
  EXPECT_EQ(p.t().run({"list-buffers"}), "");
}

TEST(WizardTmux, EmptyAndRefusedModelListsFallBackToTheModelName) {
  struct Case {
    int status;
    std::string notice;
  };
  for (const Case& c : {Case{404, "/models returned an empty list — falling back to manual entry"},
                        Case{401, "Failed to fetch models for custom: "}}) {
    SCOPED_TRACE(c.status);
    ModelServer server(c.status, R"({"error":"no"})");
    BinaryRunner r(TW_BINARY);
    PaneRun p(r, {"setup"});
    upToBaseURL(p);
    p.line(server.BaseURL(), "[CUSTOM_API_KEY]: ");
    p.line("", "Enter API Key: ");
    p.t().type("sk-x");
    p.line("", c.notice);
    p.see("Enter model name: ");
    // Only the model name is asked again: the URL, variable and key are kept.
    const std::string pane = p.t().capture(true);
    for (const std::string asked : {"Enter Base URL: ", "Enter API Key env var name", "Enter API Key: "}) {
      EXPECT_EQ(pane.find(asked), pane.rfind(asked)) << asked << "\n" << pane;
    }
    p.line("mx", "Added custom model: custom-127-0-0-1-" + std::to_string(server.Port()) + "/mx");
    p.line("", "◆ Setup complete.");
    EXPECT_EQ(p.status(), 0);
  }
}

TEST(WizardTmux, CancellingTheMethodMenuCancelsSetup) {
  BinaryRunner r(TW_BINARY);
  PaneRun p(r, {"setup"});
  p.see("Language · 语言");
  p.key("Enter", "Select providers to enable");
  p.key("j", "❯ [ ] Custom Model ");
  p.key("Space", "❯ [x] Custom Model ");
  p.key("Enter", "Select add method");
  p.key("q", "setup cancelled.");
  EXPECT_EQ(p.status(), 1);
  EXPECT_NE(p.all().find("custom provider error: selection cancelled"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(r.ConfigDir() + "/config.toml"));
  EXPECT_FALSE(std::filesystem::exists(r.ConfigDir() + "/credentials"));
  EXPECT_TRUE(p.sameTerminalMode());
}

TEST(WizardTmux, ChineseFirstWhenDetected) {
  BinaryRunner r(TW_BINARY);
  r.SetEnv("TARNWICK_LANG", "zh");
  PaneRun p(r, {"setup"});
  p.see("❯ 中文 (简体)");
  p.key("Enter", "选择要启用的服务商");
  p.see("欢迎使用 tarnwick");
  p.key("q", "设置已取消");
  EXPECT_EQ(p.status(), 1);
}

TEST(WizardTmux, AnExistingFileIsKeptOnEnter) {
  BinaryRunner r(TW_BINARY);
  r.Tree().write("home/.config/tarnwick/config.toml", "default_model = \"zelk\"\n");
  PaneRun p(r, {"setup"});
  // The question names the whole path, so it wraps in the pane wherever the path ends.
  p.seeWrapped(r.ConfigDir() + "/config.toml already exists. Reconfigure and overwrite? [y/N]: ");
  p.line("", "Keeping existing config.");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(testing::TempTree::read(r.ConfigDir() + "/config.toml"), "default_model = \"zelk\"\n");
}

TEST(WizardTmux, WithoutAUserFolderTheWorkingDirectoryIsUsed) {
  ModelServer server(200);
  BinaryRunner r(TW_BINARY);
  PaneRun p(r, {"setup"}, {"HOME", "XDG_CONFIG_HOME"});
  upToBaseURL(p);
  p.line(server.BaseURL(), "[CUSTOM_API_KEY]: ");
  p.line("", "Enter API Key: ");
  p.t().type("sk-local");
  p.line("", "Select models to enable for custom");
  p.key("Space", "❯ [x] m1");
  p.key("Enter", "Re-enter CUSTOM_API_KEY? [y/N]: ");
  p.line("", "◆ Setup complete.");
  EXPECT_EQ(p.status(), 0);
  EXPECT_NE(p.all().find("warning: no user configuration directory; writing API keys to ./.env"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(r.Project() + "/tarnwick.toml"));
  EXPECT_EQ(testing::TempTree::read(r.Project() + "/.env"), "CUSTOM_API_KEY=sk-local\n");
  EXPECT_EQ(mode(r.Project() + "/.env"), "0600");
}

// The pid of the program inside the pane (the child of the pane's bash).
int programPid(Tmux& t) {
  const std::string children = testing::TempTree::read(
      "/proc/" + std::to_string(t.panePid()) + "/task/" + std::to_string(t.panePid()) + "/children");
  return std::atoi(children.c_str());
}

TEST(WizardTmux, TerminateDuringAMenuOrAKeyPromptRestoresTheTerminal) {
  for (bool atKeyPrompt : {false, true}) {
    SCOPED_TRACE(atKeyPrompt);
    BinaryRunner r(TW_BINARY);
    PaneRun p(r, {"setup"});
    if (atKeyPrompt) {
      upToBaseURL(p);
      p.line("http://127.0.0.1:1/v1", "[CUSTOM_API_KEY]: ");
      p.line("", "Enter API Key: ");
    } else {
      p.see("Language · 语言");
    }
    const int pid = programPid(p.t());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(p.status(), 128 + SIGTERM);
    EXPECT_TRUE(p.sameTerminalMode());
  }
}

TEST(WelcomeTmux, FirstRunWithTheKeySkippedEndsWithTheHint) {
  BinaryRunner r(TW_BINARY);
  r.UnsetEnv("KORVATH_API_KEY");
  PaneRun p(r, {});
  p.see("Language · 语言");
  p.key("Enter", "❯ [ ] ZeLK (korvath)");
  p.key("Space", "❯ [x] ZeLK (korvath)");
  p.key("Enter", "KORVATH_API_KEY: ");
  p.line("", "Select models to enable for ZeLK (korvath)");
  p.key("Space", "❯ [x] ");
  p.key("Enter", "Enter API keys");
  p.line("", "Set your API key, then run `tarnwick chat`.");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.all().find("Starting tarnwick chat"), std::string::npos);
}

TEST(WelcomeTmux, FirstRunWithAKeyHandsOverToTheChat) {
  ModelServer server(200);
  BinaryRunner r(TW_BINARY);
  PaneRun p(r, {});
  upToBaseURL(p);
  p.line(server.BaseURL(), "[CUSTOM_API_KEY]: ");
  p.line("", "Enter API Key: ");
  p.t().type("sk-chat");
  p.line("", "Select models to enable for custom");
  p.key("Space", "❯ [x] m1");
  p.key("Enter", "Re-enter CUSTOM_API_KEY? [y/N]: ");
  // The hand-off line can be covered by the chat's alternate screen before a capture sees
  // it; it is back on the main screen once the chat has ended.
  p.line("", kChatTip);
  p.line("exit", "");
  EXPECT_EQ(p.status(), 0);
  EXPECT_NE(p.all().find("Starting tarnwick chat…"), std::string::npos) << p.all();
  EXPECT_TRUE(p.sameTerminalMode());
}

TEST(WelcomeTmux, AConfiguredHomeAsksForTheMissingKeyWithoutEcho) {
  BinaryRunner r(TW_BINARY);
  r.UnsetEnv("KORVATH_API_KEY");
  r.Tree().write("home/.config/tarnwick/config.toml", "default_model = \"zelk\"\n");
  PaneRun p(r, {});
  p.see("tarnwick.toml is ready — just an API key away.");
  p.see("  KORVATH_API_KEY: ");
  p.t().type("sk-missing");
  p.line("", kChatTip);
  // The chat's alternate screen hides what the key prompt wrote until the chat ends.
  p.line("exit", "✓ Wrote ~/.config/tarnwick/credentials");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.all().find("sk-missing"), std::string::npos);
  EXPECT_EQ(testing::TempTree::read(r.ConfigDir() + "/credentials"), "KORVATH_API_KEY=sk-missing\n");
}

TEST(WelcomeTmux, EveryKeySetGoesStraightToTheChat) {
  BinaryRunner r(TW_BINARY);
  r.SetEnv("KORVATH_API_KEY", "k");
  r.Tree().write("home/.config/tarnwick/config.toml", "default_model = \"zelk\"\n");
  PaneRun p(r, {});
  p.see(kChatTip);
  p.line("exit", "");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.all().find("API key"), std::string::npos);
}

TEST(WelcomeTmux, ABrokenProjectFileShowsTheScreenInATerminal) {
  BinaryRunner r(TW_BINARY);
  r.Tree().write("project/tarnwick.toml", "x = [\n");
  PaneRun p(r, {});
  p.see("tarnwick.toml — error: ");
  EXPECT_EQ(p.status(), 0);
  EXPECT_EQ(p.all().find("not built yet"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
