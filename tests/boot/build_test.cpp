// Build end to end over a temporary home: the model, the key, the workspace root, the
// planner and classifier, the registry order, the start-up notices, MCP servers by tier,
// the code graph and language servers, and the clean-up of a failing Build.
#include "boot/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <mutex>

#include "agent/call_context.h"
#include "agent/subagent_runner.h"
#include "base/json.h"
#include "boot/build_state.h"
#include "boot/core.h"
#include "boot/mcp.h"
#include "boot_fixture.h"
#include "build_fixture.h"
#include "config/load.h"
#include "hook/hook.h"
#include "installsource/install_source.h"
#include "platform/signals.h"
#include "plugin/cache.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "provider/openai/openai.h"
#include "support/chat_script.h"
#include "support/proc_watch.h"
#include "support/recording_sink.h"
#include "support/scripted_server.h"
#include "tool/builtin/builtin.h"

namespace tarnwick::boot {
namespace {

using plugin::testutil::FixtureSpec;
using plugin::testutil::LiveChildrenRunning;
using tarnwick::testing::Eventually;
using tarnwick::testing::TempTree;
using testutil::BuildTest;
using testutil::ControllerTurnTest;
using testutil::kBaseConfig;

// Keeps the names that do not start with prefix, in their original order. An empty prefix keeps
// none, since every string starts with it.
std::vector<std::string> Without(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

// The label is the model part of "local/m". The system prompt always holds the language paragraph,
// and history starts with it as a system message.
TEST_F(BuildTest, DefaultModelAndASystemPromptThatIsNeverEmpty) {
  Config();
  Built b = MustRun(Opts());
  ASSERT_TRUE(b.controller);
  EXPECT_EQ(b.controller->Label(), "m");
  EXPECT_EQ(b.controller->WorkspaceRoot(), project_);
  auto history = b.controller->History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0].Role, "system");
  EXPECT_NE(b.systemPrompt.find(kLanguageParagraph), std::string::npos);
  // No sink: Build still succeeds, and the missing-key notice reaches nobody.
  Options quiet = Opts();
  quiet.Sink = nullptr;
  EXPECT_TRUE(Run(quiet));
}

// The requested model names a provider that is not configured. The error message lists what is
// configured, and the error matches errUnknownModel under base::Is, so callers can test for this
// case without parsing text.
TEST_F(BuildTest, UnknownModelNamesTheConfiguredProviders) {
  tmp_.write("xdg/tarnwick/config.toml", R"(default_model = "a/x"
[[providers]]
name = "a"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "x"
[[providers]]
name = "b"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "y"
)");
  Options o = Opts();
  o.Model = "nope/z";
  auto b = Run(o);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with(
      "unknown model \"nope/z\" (configured: a/b); note: defining [[providers]]"))
      << b.error().message();
  EXPECT_TRUE(base::Is(b.error(), errUnknownModel()));
}

// The fixture unsets TW_KEY. With RequireKey, Build fails and emits no event at all. Without it,
// Build succeeds with one notice. With the key set, the strict Build succeeds silently.
TEST_F(BuildTest, MissingKeyFailsOrIsAnnounced) {
  Config();
  Options strict = Opts();
  strict.RequireKey = true;
  auto failed = Run(strict);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "provider \"local/m\": missing env TW_KEY");
  EXPECT_TRUE(sink->Events().empty()) << "a failing Build says nothing";

  ASSERT_TRUE(Run(Opts()));
  EXPECT_EQ(sink->Notices(),
            (std::vector<std::string>{"model \"local/m\" is selected but its API key TW_KEY is "
                                      "not set — requests will fail until you set it"}));
  // Cleared so the final check sees only what the strict Build with the key emitted.
  sink->Clear();
  env_.Set("TW_KEY", "sk-1");
  strict = Opts();
  strict.RequireKey = true;
  ASSERT_TRUE(Run(strict));
  EXPECT_TRUE(sink->Notices().empty());
}

// A relative root given in the options is kept as given, not resolved against the working
// directory.
TEST_F(BuildTest, WorkspaceRoot) {
  Config();
  tmp_.mkdir("project/sub");
  InDir(project_, [&] {
    Options rel = Opts();
    rel.WorkspaceRoot = "sub";
    Built b = MustRun(rel);
    ASSERT_TRUE(b.controller);
    EXPECT_EQ(b.controller->WorkspaceRoot(), "sub") << "a given root is used as given";
  });
  // The marker is a .git file, not a folder. Building from three levels below it still finds repo
  // as the root.
  tmp_.write("repo/.git", "gitdir: /elsewhere\n");
  std::string deep = tmp_.mkdir("repo/a/b/c");
  InDir(deep, [&] {
    Options found = Opts();
    found.WorkspaceRoot = "";
    Built b = MustRun(found);
    ASSERT_TRUE(b.controller);
    EXPECT_EQ(b.controller->WorkspaceRoot(), tmp_.path("repo"));
  });
}

// An empty label means Build must fail with err. A planner equal to the main model adds nothing to
// the label. An auto_plan of " OFF ", spaced and upper case, still counts as off, so the unknown
// classifier is never checked. Each case rewrites the config file before its Build.
TEST_F(BuildTest, PlannerAndClassifier) {
  struct Case {
    std::string what;
    std::string agent;
    std::string label;  // empty: Build fails with err
    std::string err;
  } cases[] = {
      {"no planner", "", "m", ""},
      {"same model id", "planner_model = \"local/m\"\n", "m", ""},
      {"distinct planner", "planner_model = \"local/m2\"\n", "m + planner m2", ""},
      {"unknown planner", "planner_model = \"nope\"\n", "",
       "planner_model \"nope\" is not a configured provider"},
      {"auto_plan off ignores the classifier",
       "auto_plan = \" OFF \"\nauto_plan_classifier = \"nope\"\n", "m", ""},
      {"auto_plan on needs a known classifier",
       "auto_plan = \"on\"\nauto_plan_classifier = \"nope\"\n", "",
       "auto_plan_classifier \"nope\" is not a configured provider"},
      {"a known classifier", "auto_plan = \"on\"\nauto_plan_classifier = \"local/m2\"\n", "m", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config("\n[agent]\n" + c.agent);
    auto b = Run(Opts());
    if (c.label.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.err);
    } else {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(b->controller->Label(), c.label);
    }
  }
}

// The registry order is: the built-ins in sorted order, then the extra server's tools, then the
// language-server tools, then the agent-level tools ending with slash_command. The auto_start =
// false server is neither started nor added to the host.
TEST_F(BuildTest, RegistryOrder) {
  Config("\n[[plugins]]\nname = \"off\"\ncommand = \"" + plugin::testutil::kFixture +
         "\"\nargs = [\"serve\", \"--tag\", \"off\"]\nauto_start = false\n");
  Options o = Opts();
  o.ExtraPlugins = {FixtureSpec("ex", "serve")};
  Built b = MustRun(o);
  ASSERT_TRUE(b.registry);
  std::vector<std::string> names = b.registry->Names();
  std::vector<std::string> builtins;
  for (auto& t : tool::Builtins()) builtins.push_back(t->Name());
  std::vector<std::string> want = builtins;
  for (std::string n : {"mcp__ex__echo", "mcp__ex__t", "lsp_definition", "lsp_references",
                        "lsp_hover", "lsp_diagnostics", "task", "remember", "forget", "ask",
                        "run_skill", "read_skill", "install_skill", "install_source", "explore",
                        "research", "review", "security_review", "slash_command"}) {
    want.push_back(n);
  }
  EXPECT_EQ(names, want);
  EXPECT_TRUE(std::is_sorted(builtins.begin(), builtins.end()));
  // "--tag off" appears only in the off server's command line, so an empty result means it was
  // never launched.
  EXPECT_TRUE(LiveChildrenRunning("--tag off").empty()) << "auto_start false starts nothing";
  EXPECT_EQ(b.controller->Host()->ServerNames(), (std::vector<std::string>{"ex"}));
}

// The base config has no [lsp] section and the lsp_ tools are present, so language-server tools
// are on by default. Setting enabled = false removes every lsp_ tool.
TEST_F(BuildTest, LanguageServerToolsHaveTheirDescriptions) {
  Config();
  Built b = MustRun(Opts());
  struct Case {
    std::string name;
    std::string desc;
  } cases[] = {
      {"lsp_definition",
       "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears "
       "on, and the symbol text itself."},
      {"lsp_references",
       "List every reference to a symbol across the workspace. Give the file, the 1-based line, "
       "and the symbol text."},
      {"lsp_hover",
       "Show the type signature and documentation for a symbol. Give the file, the 1-based "
       "line, and the symbol text."},
  };
  for (const Case& c : cases) {
    auto t = b.registry->Get(c.name);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->Description(), c.desc);
  }
  EXPECT_TRUE(b.registry->Get("lsp_diagnostics"));
  Config("\n[lsp]\nenabled = false\n");
  Built off = MustRun(Opts());
  for (const auto& n : off.registry->Names()) EXPECT_FALSE(n.starts_with("lsp_")) << n;
}

// The tier = "eager" line is dropped by the loader, so the server starts in the background. Its
// live tools replace any placeholder: no connect tool is left, and there are no start failures.
TEST_F(BuildTest, BackgroundServerSwapsItsLiveToolsIn) {
  // Every configured server is background: the loader drops the legacy tier setting.
  Config("\n[[plugins]]\nname = \"bg\"\ncommand = \"" + plugin::testutil::kFixture +
         "\"\nargs = [\"serve\"]\ntier = \"eager\"\n");
  Built b = MustRun(Opts());
  ASSERT_TRUE(Eventually([&] { return b.registry->Get("mcp__bg__t") != nullptr; }));
  EXPECT_FALSE(b.registry->Get("mcp__bg__connect"));
  // The swap may land while Build is still registering: the live tools are somewhere after
  // the built-ins, each once.
  auto names = b.registry->Names();
  // The swap can race with Build's own registration; counting each live name once checks that
  // neither side duplicated it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "mcp__bg__echo"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "mcp__bg__t"), 1);
  EXPECT_TRUE(b.controller->Host()->Failures().empty());
}

// The first Build starts fx eagerly, and after Close its schema and its start-up statistics are in
// the user cache. The second Build configures the same command and args, so the spec matches the
// cached entry. The tools are then there at once, with no Eventually and no connect tool.
TEST_F(BuildTest, EagerStartWritesTheCacheThatALaterBuildReads) {
  Config();
  std::string log = tmp_.path("fx.log");
  plugin::Spec fx = FixtureSpec("fx", "serve", {"--log", log});
  Options first = Opts();
  first.ExtraPlugins = {fx};
  Built b1 = MustRun(first);
  b1.controller->Close();  // waits for the background writers
  ASSERT_TRUE(TempTree::exists(UserDir() + "/cache/mcp/fx.json"));
  ASSERT_TRUE(TempTree::exists(UserDir() + "/cache/mcp/fx.stats.json"));

  // The same launch fields as a configured (background) server: tools from the cache at once.
  Config("\n[[plugins]]\nname = \"fx\"\ncommand = \"" + fx.Command +
         "\"\nargs = [\"serve\", \"--log\", \"" + log + "\"]\n");
  Built b2 = MustRun(Opts());
  auto names = b2.registry->Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__fx__echo"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mcp__fx__connect"), names.end());
}

// Four crashing servers give one summary that names the first three and counts the rest. It comes
// after the missing-key notice and is the last event, at warning level.
TEST_F(BuildTest, FourFailingEagerServers) {
  Config();
  Options o = Opts();
  for (std::string n : {"a", "b", "c", "d"}) o.ExtraPlugins.push_back(FixtureSpec(n, "crash"));
  MustRun(o);
  std::vector<std::string> notices = sink->Notices();
  ASSERT_EQ(notices.size(), 2u);  // the missing key, then the start-up warning
  EXPECT_EQ(notices[1],
            "4 MCP server(s) failed to start: a, b, c (+1 more) — run /mcp for details");
  EXPECT_EQ(sink->Events().back().Level, event::Level::kWarning);
}

// The project is untrusted, so its .mcp.json server and its SessionStart hook are both held back.
// After Close, neither marker file exists: the server never ran and neither did the hook. The
// three past sessions are imported once; a second Build reports no import.
TEST_F(BuildTest, StartupNoticesInOrderForAnUntrustedProject) {
  Config();
  std::string marker = tmp_.path("marker");
  tmp_.write("project/.mcp.json",
             R"({"mcpServers":{"mk":{"command":"sh","args":["-c","touch )" + marker + R"("]}}})");
  tmp_.write("project/.tarnwick/settings.json",
             R"({"hooks":{"SessionStart":[{"command":"touch )" + marker + R"(.hook"}]}})");
  for (std::string id : {"s1", "s2", "s3"}) {
    tmp_.write("home/.tarnwick/sessions/" + id + ".events.jsonl",
               R"({"type":"user.message","text":"hello"})"
               "\n");
  }
  Built b = MustRun(Opts());
  // The held-back text is computed from the same project config, so the expected list does not
  // restate its wording.
  auto cfg = config::LoadForRoot(project_);
  ASSERT_TRUE(cfg);
  std::string held = config::HeldBackNotice(*cfg);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(sink->Notices(),
            (std::vector<std::string>{
                held,
                "imported 3 past session(s) from ~/.tarnwick/sessions — resume them with --resume "
                "or the history panel",
                "model \"local/m\" is selected but its API key TW_KEY is not set — requests will "
                "fail until you set it",
                "this project defines hooks but they are not trusted — run /hooks trust to enable "
                "them"}));
  EXPECT_FALSE(b.registry->Get("mcp__mk__connect")) << "held back: never reaches the host";
  b.controller->Close();
  EXPECT_FALSE(TempTree::exists(marker));
  EXPECT_FALSE(TempTree::exists(marker + ".hook"));

  sink->Clear();
  MustRun(Opts());  // the import ran once
  for (const auto& n : sink->Notices()) EXPECT_EQ(n.find("imported"), std::string::npos) << n;
}

// The unknown planner makes Build fail after it has started servers: an eager filesystem server
// and a background server that never finishes starting. The background one carries the temporary
// root through --tag, so the check over children matching the root covers it, and it must be empty
// as soon as Build returns.
TEST_F(BuildTest, FailingBuildClosesWhatItStarted) {
  // An eager server, and a background server whose start never ends on its own: its task
  // holds the host, so only closing the host ends it.
  Config("\n[agent]\nplanner_model = \"nope\"\n\n[[plugins]]\nname = \"quiet\"\ncommand = \"" +
         plugin::testutil::kFixture + "\"\nargs = [\"silent\", \"--tag\", \"" + tmp_.root() +
         "\"]\n");
  Options o = Opts();
  o.ExtraPlugins = {plugin::testutil::FilesystemSpec(project_, "fs")};
  auto b = Run(o);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "planner_model \"nope\" is not a configured provider");
  EXPECT_EQ(LiveChildrenRunning(tmp_.root()), std::vector<int>{}) << "closed before Build returned";
}

// A code-graph setup around a fake launcher. "init <dir>" creates dir/.codegraph and exits; any
// other call runs the fixture serving the two codegraph_* tools.
class CodegraphTest : public BuildTest {
 protected:
  /// A launcher that initialises by making .codegraph and serves the fixture's tools.
  std::string Launcher() {
    std::string path = tmp_.write(
        "bin/codegraph",
        "#!/bin/sh\nif [ \"$1\" = init ]; then mkdir -p \"$2/.codegraph\"; exit 0; fi\nexec " +
            plugin::testutil::kFixture + " serve --tools codegraph_context,codegraph_search\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Cuts kBaseConfig just before its [codegraph] section and writes a new section in its place. An
  // empty launcher leaves out path, and language servers are turned off.
  void CodegraphConfig(const std::string& launcher, bool autoInstall = false) {
    tmp_.write(
        "xdg/tarnwick/config.toml",
        std::string(kBaseConfig.substr(0, kBaseConfig.find("[codegraph]"))) +
            "[codegraph]\nenabled = true\nauto_install = " + (autoInstall ? "true" : "false") +
            (launcher.empty() ? "" : "\npath = \"" + launcher + "\"") +
            "\n[lsp]\nenabled = false\n");
  }
};

// The first run prepares the project by creating .codegraph and announces background preparation,
// without adding the prompt section. Saving a cached schema under the fingerprint of the same spec
// makes the second run register the tools at once, add the section, and say nothing about
// codegraph.
TEST_F(CodegraphTest, FirstRunPreparesAndACachedSchemaAppendsTheSection) {
  std::string launcher = Launcher();
  CodegraphConfig(launcher);
  Built first = MustRun(Opts());
  auto notices = sink->Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(),
                      "codegraph: preparing code-intelligence tools in the background — tools "
                      "will appear when ready"),
            notices.end());
  EXPECT_TRUE(TempTree::exists(project_ + "/.codegraph"));
  EXPECT_EQ(first.systemPrompt.find("## Code Intelligence (codegraph)"), std::string::npos);
  first.controller->Close();

  plugin::CachedSchema entry;
  entry.SpecHash = plugin::SpecFingerprint(codegraphSpec(launcher, project_));
  entry.Tools = {{"codegraph_context", "ctx", R"({"type":"object"})", false},
                 {"codegraph_search", "s", R"({"type":"object"})", false}};
  ASSERT_TRUE(plugin::SaveCachedSchema("codegraph", entry));
  sink->Clear();
  Built second = MustRun(Opts());
  for (const auto& n : sink->Notices()) EXPECT_FALSE(n.starts_with("codegraph")) << n;
  EXPECT_NE(second.systemPrompt.find(std::string(kCodegraphSection)), std::string::npos);
  // The cached tool codegraph_context is registered as mcp__codegraph__context.
  EXPECT_TRUE(second.registry->Get("mcp__codegraph__context"));
}

// With no launcher path, the last notice is the not-installed hint. With "/" as the root,
// code-graph setup is skipped with a warning, which is the last event.
TEST_F(CodegraphTest, NotInstalledAndFilesystemRoot) {
  CodegraphConfig("");
  MustRun(Opts());
  EXPECT_EQ(sink->Notices().back(),
            "codegraph: not installed — run `tarnwick codegraph install` to enable symbol-graph "
            "tools");
  sink->Clear();
  CodegraphConfig(Launcher());
  Options o = Opts();
  o.WorkspaceRoot = "/";
  MustRun(o);
  auto notices = sink->Notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(),
            "codegraph: project root is a filesystem root — skipped to avoid indexing the whole "
            "volume");
  EXPECT_EQ(sink->Events().back().Level, event::Level::kWarning);
}

using testutil::McpAction;
using testutil::NoAsker;

// A local MCP action reads "action name [risk] command args → config path". A remote one shows its
// URL, followed by its headers as K=V. A skill shows source → target. Actions are joined with ";
// ", so the substring after the first separator holds the remote and skill parts.
TEST(InstallSubject, ActionsAsTheUserSeesThem) {
  installsource::action local = McpAction();
  installsource::action remote = McpAction();
  remote.Name = "web";
  remote.URL = "https://mcp.example/api";
  remote.RiskLevel = "medium";
  remote.Headers = {{"X-Ref", "${TOKEN}"}};
  installsource::action sk;
  sk.Kind = "skill";
  sk.Action = "copy_skill";
  sk.Name = "lint";
  sk.RiskLevel = "low";
  sk.Source = "https://github.com/o/r";
  sk.Target = "/home/u/.tarnwick/skills/lint";
  EXPECT_EQ(installSubject({local}),
            "install_mcp_server fs [high] node /pkg/dist/index.js /dir → /root/tarnwick.toml");
  std::string all = installSubject({local, remote, sk});
  EXPECT_EQ(all.substr(all.find("; ") + 2),
            "install_mcp_server web [medium] https://mcp.example/api → /root/tarnwick.toml "
            "X-Ref=${TOKEN}; copy_skill lint [low] https://github.com/o/r → "
            "/home/u/.tarnwick/skills/lint");
}

// installApproval reaches the controller through a weak pointer. Without interactive approval it
// refuses outright. Once approval is enabled, even yolo mode asks. withCallContext supplies a call
// id, the sink and an asker; the NoAsker's presence is what counts as a user being there.
// Resetting the holder leaves nobody to ask, so the call fails.
TEST_F(BuildTest, InstallApprovalAsksTheUserAlwaysAndOnlyWhenOneIsThere) {
  Config();
  Built b = MustRun(Opts());
  auto holder = std::make_shared<std::weak_ptr<control::Controller>>(b.controller);
  installsource::ApprovalFunc approve = installApproval(holder);
  std::vector<installsource::action> actions = {McpAction()};

  auto refused = approve(bg, actions);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no user is available to approve installs");

  b.controller->EnableInteractiveApproval();
  b.controller->SetToolApprovalMode("yolo");  // still asked
  base::Context call = agent::withCallContext(bg, "call-1", sink, std::make_shared<NoAsker>());
  for (bool allow : {true, false}) {
    sink->Clear();
    // approve blocks until the controller is answered, so it runs on another thread while the test
    // waits for the request.
    auto answer = std::async(std::launch::async, [&] { return approve(call, actions); });
    ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kApprovalRequest).empty(); }));
    event::Approval req = sink->OfKind(event::Kind::kApprovalRequest)[0].Approval;
    EXPECT_EQ(req.Tool, "install_source");
    EXPECT_EQ(req.Subject, installSubject(actions));
    b.controller->Approve(req.ID, allow, false, false);
    EXPECT_EQ(static_cast<bool>(answer.get()), allow);
  }
  holder->reset();
  EXPECT_FALSE(approve(call, actions)) << "no controller, nobody to ask";
}

// The filesystem server is passed as an extra, so it starts eagerly and its 14 tools come right
// after the built-ins. The scripted model calls one of them and then answers. The tool output
// reaches the second request, the session log and the text events. After Close, the server child
// is gone and its cache files exist.
TEST_F(BuildTest, EndToEndTurnThroughAnMCPServer) {
  testsupport::ScriptedServer server;
  env_.Set("TW_E2E_KEY", "sk-e2e");
  WriteServerConfig(server.BaseURL(), "TW_E2E_KEY");
  tmp_.write("project/notes.txt", "hello from fs\n");
  std::string args = R"({"path":")" + project_ + R"(/notes.txt"})";
  server.Enqueue(
      testsupport::ChatTurn().ToolCall("call_1", "mcp__fs__read_text_file", args).Response());
  server.Enqueue(testsupport::ChatTurn().Text("The file says hello.").Response());

  Options o = Opts();
  o.ExtraPlugins = {plugin::testutil::FilesystemSpec(project_, "fs")};  // eager
  Built b = MustRun(o);
  ASSERT_TRUE(b.controller);
  auto names = b.registry->Names();
  size_t builtins = tool::Builtins().size();
  ASSERT_GE(names.size(), builtins + 14);
  for (size_t i = builtins; i < builtins + 14; ++i) {
    EXPECT_TRUE(names[i].starts_with("mcp__fs__")) << names[i];
  }
  std::string log = tmp_.path("sessions/e2e.jsonl");
  b.controller->SetSessionPath(log);
  b.controller->SendWithRaw("read notes.txt", "read notes.txt");
  ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); },
                         std::chrono::seconds(60)));
  auto done = sink->OfKind(event::Kind::kTurnDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Err) << done[0].Err.message();
  auto dispatched = sink->OfKind(event::Kind::kToolDispatch);
  auto results = sink->OfKind(event::Kind::kToolResult);
  // Dispatch can be reported more than once for one call, so the loop only checks that every
  // dispatch names the tool.
  ASSERT_FALSE(dispatched.empty());  // the call as it streams in, then as it runs
  for (const auto& e : dispatched) EXPECT_EQ(e.Tool.Name, "mcp__fs__read_text_file");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Tool.ID, "call_1");
  EXPECT_EQ(results[0].Tool.Output, "hello from fs\n");
  EXPECT_TRUE(sink->OfKind(event::Kind::kApprovalRequest).empty()) << "a read-only tool";
  std::string text;
  for (const auto& e : sink->OfKind(event::Kind::kText)) text += e.Text;
  EXPECT_EQ(text, "The file says hello.");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find("\"mcp__fs__read_text_file\""), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("content":"hello from fs\n")"), std::string::npos)
      << requests[1].body;
  EXPECT_NE(TempTree::read(log).find("hello from fs"), std::string::npos);

  b.controller->Close();
  EXPECT_TRUE(Eventually([] { return LiveChildrenRunning("@modelcontextprotocol").empty(); }));
  EXPECT_TRUE(TempTree::exists(UserDir() + "/cache/mcp/fs.json"));
  EXPECT_TRUE(TempTree::exists(UserDir() + "/cache/mcp/fs.stats.json"));
}

TEST_F(ControllerTurnTest, AlwaysAllowWritesTheProjectFile) {
  AlwaysAllowNpmBuild();
  std::string path = project_ + "/tarnwick.toml";
  EXPECT_EQ(config::LoadForEdit(path).Permissions.Allow,
            (std::vector<std::string>{"Bash(npm run build:*)"}));
  auto saved = NoticesWith("permission saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved[0].Text.starts_with("permission saved to " + path + ": Bash(npm run build:*)"))
      << saved[0].Text;
}

// An undecodable TOML is written just before the turn. The save refuses to replace it, leaves the
// bytes unchanged, and reports a warning that names the file.
TEST_F(ControllerTurnTest, UndecodableProjectFileIsLeftAlone) {
  std::string path = project_ + "/tarnwick.toml";
  const std::string broken = "[permissions\nallow = [\n";
  AlwaysAllowNpmBuild([&] { tmp_.write("project/tarnwick.toml", broken); });
  EXPECT_EQ(TempTree::read(path), broken);
  auto failed = NoticesWith("permission save failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      failed[0].Text.starts_with("permission save failed for Bash(npm run build:*): save: " + path +
                                 " did not decode; not overwriting it: "))
      << failed[0].Text;
  EXPECT_EQ(failed[0].Level, event::Level::kWarning);
}

// The project is trusted before Build, so its .mcp.json server is started in the background, with
// tools appearing later, and no untrusted notice is shown. Its SessionStart hook waits for the
// first turn.
TEST_F(ControllerTurnTest, TrustedProjectStartsItsServerAndRunsItsHook) {
  std::string marker = tmp_.path("hook-ran");
  std::string log = tmp_.path("mk.log");
  tmp_.write("project/.mcp.json", R"({"mcpServers":{"mk":{"command":")" +
                                      plugin::testutil::kFixture +
                                      R"(","args":["serve","--log",")" + log + R"("]}}})");
  tmp_.write("project/.tarnwick/settings.json",
             R"({"hooks":{"SessionStart":[{"command":"touch )" + marker + R"("}]}})");
  ASSERT_TRUE(hook::Trust(project_));
  env_.Set("TW_KEY", "sk");
  WriteServerConfig(server.BaseURL(), "TW_KEY");
  server.Enqueue(testsupport::ChatTurn().Text("hi").Response());
  Built b = MustRun(Opts());
  ASSERT_TRUE(b.controller);
  for (const auto& n : sink->Notices()) {
    EXPECT_EQ(n.find("not trusted"), std::string::npos) << n;
  }
  ASSERT_TRUE(Eventually([&] { return b.registry->Get("mcp__mk__t") != nullptr; }));
  EXPECT_FALSE(TempTree::exists(marker)) << "the hook runs at the first turn, not before";
  b.controller->SendWithRaw("hello", "hello");
  ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); }));
  EXPECT_TRUE(Eventually([&] { return TempTree::exists(marker); }));
}

// Plans are deterministic, so the id planned here is the one the model's second call applies. Each
// approval request is approved as it appears. Three requests result: one from the gate for each
// call, and one for the apply, whose subject lists the actions. The applied server's tool is then
// registered.
TEST_F(ControllerTurnTest, InstallSourceAppliesOnlyWithTheUsersApproval) {
  env_.Set("TW_KEY", "sk");
  WriteServerConfig(server.BaseURL(), "TW_KEY");
  std::string data = tmp_.mkdir("data");
  std::string pkg = plugin::testutil::kPackages + "/server-filesystem/dist/index.js";
  std::string id = PlanFilesystemInstall(pkg, data);
  server.Enqueue(testsupport::ChatTurn()
                     .ToolCall("call_1", "install_source", R"({"source":"src"})")
                     .Response());
  server.Enqueue(testsupport::ChatTurn()
                     .ToolCall("call_2", "install_source",
                               R"({"source":"src","apply":true,"planId":")" + id + R"("})")
                     .Response());
  server.Enqueue(testsupport::ChatTurn().Text("installed").Response());

  Built b = MustRun(Opts());
  ASSERT_TRUE(b.controller);
  b.controller->EnableInteractiveApproval();
  b.controller->SendWithRaw("install fs", "install fs");
  // Counts requests already approved across polls, so each request is approved exactly once.
  size_t answered = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        auto reqs = sink->OfKind(event::Kind::kApprovalRequest);
        for (; answered < reqs.size(); ++answered) {
          b.controller->Approve(reqs[answered].Approval.ID, true, false, false);
        }
        return !sink->OfKind(event::Kind::kTurnDone).empty();
      },
      std::chrono::seconds(60)));
  std::vector<std::pair<std::string, std::string>> asked;
  for (const auto& e : sink->OfKind(event::Kind::kApprovalRequest)) {
    asked.emplace_back(e.Approval.Tool, e.Approval.Subject);
  }
  // The gate asks for each call; the apply itself is asked with the actions as subject.
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& [tool, subject] : asked) EXPECT_EQ(tool, "install_source");
  EXPECT_EQ(asked[2].second, "install_mcp_server fs [high] node " + pkg + " " + data + " → " +
                                 project_ + "/tarnwick.toml");
  std::string applied;
  for (const auto& e : sink->OfKind(event::Kind::kToolResult)) {
    if (e.Tool.ID == "call_2") applied = e.Tool.Output;
  }
  EXPECT_NE(applied.find(R"("status":"done")"), std::string::npos) << applied;
  EXPECT_TRUE(b.registry->Get("mcp__fs__read_text_file"));
}

// install_source is on the allow list, so the gate never asks. The apply still needs a user, and
// without interactive approval it is denied. No approval request is emitted and no server is
// added.
TEST_F(ControllerTurnTest, InstallSourceWithoutAUserIsDenied) {
  env_.Set("TW_KEY", "sk");
  WriteServerConfig(server.BaseURL(), "TW_KEY", "\n[permissions]\nallow = [\"install_source\"]\n");
  std::string id = PlanFilesystemInstall(
      plugin::testutil::kPackages + "/server-filesystem/dist/index.js", tmp_.mkdir("data"));
  ASSERT_FALSE(id.empty());
  server.Enqueue(testsupport::ChatTurn()
                     .ToolCall("call_1", "install_source",
                               R"({"source":"src","apply":true,"planId":")" + id + R"("})")
                     .Response());
  server.Enqueue(testsupport::ChatTurn().Text("could not").Response());
  Built b = MustRun(Opts());  // no interactive approval: nobody to ask
  b.controller->SendWithRaw("install fs", "install fs");
  ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); },
                         std::chrono::seconds(60)));
  EXPECT_TRUE(sink->OfKind(event::Kind::kApprovalRequest).empty());
  auto results = sink->OfKind(event::Kind::kToolResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].Tool.Output.find(R"("status":"denied")"), std::string::npos)
      << results[0].Tool.Output;
  EXPECT_NE(results[0].Tool.Output.find("no user is available to approve installs"),
            std::string::npos);
  EXPECT_FALSE(b.registry->Get("mcp__fs__read_text_file"));
}

// The PATH holds only bash and sh, so bubblewrap cannot be found. Only the exact lower-case "off"
// silences the warning; "Off" and "enforce" both warn.
TEST_F(BuildTest, SandboxWarningUnlessBashIsExactlyOff) {
  // A PATH without bubblewrap: the sandbox is unavailable.
  std::string bin = tmp_.mkdir("bin-no-bwrap");
  ASSERT_EQ(::symlink("/bin/bash", (bin + "/bash").c_str()), 0);
  ASSERT_EQ(::symlink("/bin/sh", (bin + "/sh").c_str()), 0);
  env_.Set("PATH", bin);
  const std::string warning =
      "warning: bash sandbox requested but unavailable on this platform; running bash "
      "unconfined\n";
  for (auto [setting, warns] : std::vector<std::pair<std::string, bool>>{
           {"Off", true}, {"enforce", true}, {"off", false}}) {
    SCOPED_TRACE(setting);
    {
      std::lock_guard lock(errMu_);
      err_.clear();
    }
    Config("\n[sandbox]\nbash = \"" + setting + "\"\n");
    MustRun(Opts());
    EXPECT_EQ(Err().find(warning) != std::string::npos, warns) << Err();
  }
}

// With no configured or extra server, the host stays empty and no MCP notice is emitted.
TEST_F(BuildTest, NoServerConfiguredStartsNothing) {
  Config();
  Built b = MustRun(Opts());
  EXPECT_TRUE(b.controller->Host()->ServerNames().empty());
  for (const auto& n : sink->Notices()) EXPECT_EQ(n.find("MCP server"), std::string::npos) << n;
}

// Every chat request answers with another ls call, so each turn ends at the step limit. MaxSteps 0
// and -1 fall back to agent.max_steps, which is 2; positive values override it.
TEST_F(ControllerTurnTest, StepLimitFromOptionsElseTheAgentSetting) {
  env_.Set("TW_KEY", "sk");
  WriteServerConfig(server.BaseURL(), "TW_KEY", "\n[agent]\nmax_steps = 2\n");
  std::atomic<int> calls{0};
  // The counter gives each call a new id over the whole test, across every Build.
  server.Route("POST", "/v1/chat/completions", [&](const testsupport::RecordedRequest&) {
    return testsupport::ChatTurn()
        .ToolCall("call_" + std::to_string(++calls), "ls", "{}")
        .Response();
  });
  for (auto [maxSteps, want] :
       std::vector<std::pair<int64_t, int>>{{0, 2}, {-1, 2}, {1, 1}, {3, 3}}) {
    SCOPED_TRACE(maxSteps);
    sink->Clear();
    Options o = Opts();
    o.MaxSteps = maxSteps;
    Built b = MustRun(o);
    b.controller->SendWithRaw("go", "go");
    ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); },
                           std::chrono::seconds(60)));
    auto done = sink->OfKind(event::Kind::kTurnDone)[0];
    ASSERT_TRUE(done.Err);
    EXPECT_TRUE(done.Err.message().starts_with("paused after " + std::to_string(want) +
                                               " tool-call rounds (agent.max_steps)"))
        << done.Err.message();
  }
}

TEST_F(ControllerTurnTest, EffortOverrideReachesTheRequest) {
  env_.Set("TW_KEY", "sk");
  WriteServerConfig(server.BaseURL(), "TW_KEY");
  // Append the entry's reasoning protocol to the [[providers]] table.
  std::string cfg = TempTree::read(UserDir() + "/config.toml");
  // 12 is the length of model = "m" with its newline. Inserting there keeps the two keys inside
  // the same [[providers]] table.
  cfg.insert(cfg.find("model = \"m\"\n") + 12,
             "reasoning_protocol = \"openai\"\neffort = \"low\"\n");
  tmp_.write("xdg/tarnwick/config.toml", cfg);
  // With no override, the provider's configured effort of "low" reaches the request; an override
  // replaces it.
  for (auto [override, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "low"}, {"high", "high"}}) {
    sink->Clear();
    server.Enqueue(testsupport::ChatTurn().Text("ok").Response());
    Options o = Opts();
    o.EffortOverride = override;
    Built b = MustRun(o);
    b.controller->SendWithRaw("hi", "hi");
    ASSERT_TRUE(Eventually([&] { return !sink->OfKind(event::Kind::kTurnDone).empty(); }));
    std::string body = server.Requests().back().body;
    EXPECT_NE(body.find(R"("reasoning_effort":")" + want + "\""), std::string::npos) << body;
  }
}

// The custom proxy at port 9 refuses the download. The fetch notice appears first, and the failure
// notice arrives later in the background, announcing the grep/glob fallback. The cache directory
// is pointed into the temporary tree, and no code-graph server exists this session.
TEST_F(CodegraphTest, AutoInstallReportsInTheBackground) {
  // Downloads go through the configured proxy, which refuses every connection here.
  tmp_.write("xdg/tarnwick/config.toml",
             std::string(kBaseConfig.substr(0, kBaseConfig.find("[codegraph]"))) +
                 "[codegraph]\nenabled = true\nauto_install = true\n\n[lsp]\nenabled = false\n\n"
                 "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://127.0.0.1:9\"\n");
  env_.Set("TARNWICK_CACHE_DIR", tmp_.mkdir("cache"));
  Built b = MustRun(Opts());
  ASSERT_TRUE(Eventually([&] {
    auto n = sink->Notices();
    return !n.empty() && n.back().starts_with("codegraph: install failed (");
  }));
  auto notices = sink->Notices();
  auto fetching = std::find(notices.begin(), notices.end(),
                            "codegraph: fetching code-intelligence runtime in the background "
                            "(one-time) — symbol-graph tools available next session");
  ASSERT_NE(fetching, notices.end());
  EXPECT_TRUE(notices.back().ends_with(") — using grep/glob; retries next session"))
      << notices.back();
  EXPECT_FALSE(b.registry->Get("mcp__codegraph__connect")) << "no code-graph server this session";
}

}  // namespace
}  // namespace tarnwick::boot
