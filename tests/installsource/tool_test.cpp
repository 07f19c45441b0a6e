// The tool face: its schema and description, argument errors, the answers of a plan that
// has nothing to do, uninstall answers, plan ids, advice per error kind, and the secret rules.
#include "config/load.h"
#include "config/save.h"
#include "config/setters.h"
#include "install_test_util.h"
#include "installsource/install_source.h"
#include "installsource/secrets.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::installsource {
namespace {

using testutil::Call;

class ToolTest : public ::testing::Test {
 protected:
  // Pointing XDG_CONFIG_HOME into the temp tree makes config lookups that read it land inside the
  // test's own directory.
  ToolTest() { env_.Set("XDG_CONFIG_HOME", tmp_.path("xdg")); }
  // Roots the tool at the temp tree with its home at tmp/home; the fifth argument records each
  // name it receives in disconnected_ and returns false, which the Uninstall test then inspects.
  std::shared_ptr<tool::Tool> newTool() {
    return NewTool(
        tmp_.root(), tmp_.path("home"), nullptr, nullptr,
        [this](const std::string& name) {
          disconnected_.push_back(name);
          return false;
        },
        nullptr);
  }
  std::string toml() const { return tmp_.path("tarnwick.toml"); }

  tarnwick::testing::TempTree tmp_;
  testsupport::EnvOverride env_;
  // Names handed to the disconnect callback, in call order.
  std::vector<std::string> disconnected_;
};

// Checks the tool's fixed face: its name, that it is not read-only, its exact description and the
// shape of its JSON schema.
TEST_F(ToolTest, FaceAndSchema) {
  auto t = newTool();
  EXPECT_EQ(t->Name(), "install_source");
  EXPECT_FALSE(t->ReadOnly());
  EXPECT_EQ(t->Description(),
            "Plan, install, or uninstall a tarnwick skill or MCP server from a URL, local "
            "file/folder, .mcp.json, executable, or package name. Two-phase: with apply=false "
            "(default) returns a deterministic plan with per-action risk level; with apply=true "
            "copies/registers skills or connects and persists MCP servers after validation. "
            "op='uninstall' removes a previously installed skill (by name) or MCP server (by "
            "name) from the active config and the live session.");
  std::string schema = t->Schema();
  // The schema length is pinned only loosely, at 2589 plus or minus 60 bytes, so small edits to
  // descriptions pass while an added or dropped property will most likely not.
  EXPECT_NEAR(static_cast<double>(schema.size()), 2589.0, 60.0);
  auto j = nlohmann::ordered_json::parse(schema);
  EXPECT_EQ(j["type"], "object");
  // No property is required, so the schema's required list is an empty array.
  EXPECT_EQ(j["required"], nlohmann::ordered_json::array());
  std::vector<std::string> keys;
  // ordered_json keeps properties in their written order, so the key list below checks declaration
  // order as well as membership; every property must carry a non-empty description.
  for (const auto& [k, v] : j["properties"].items()) {
    keys.push_back(k);
    EXPECT_TRUE(v["description"].is_string() && !v["description"].get<std::string>().empty()) << k;
  }
  // Sixteen properties in this order; source, name and command are not in the type table below, so
  // only their presence and description are checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "source", "kind", "apply", "scope", "mode",
                                            "name", "transport", "command", "args", "env",
                                            "headers", "tier", "replace", "strict", "planId"}));
  // Expected type and enum per property; an empty values list asserts that the property has no
  // enum key at all.
  struct Prop {
    std::string name, type;
    std::vector<std::string> values;
  } props[] = {
      {"op", "string", {"install", "uninstall"}},
      {"kind", "string", {"auto", "skill", "mcp"}},
      {"apply", "boolean", {}},
      {"scope", "string", {"project", "global"}},
      {"mode", "string", {"auto", "copy", "link", "register"}},
      {"transport", "string", {"auto", "stdio", "http", "sse"}},
      {"args", "array", {}},
      {"env", "object", {}},
      {"headers", "object", {}},
      {"tier", "string", {"lazy", "background", "eager"}},
      {"replace", "boolean", {}},
      {"strict", "boolean", {}},
      {"planId", "string", {}},
  };
  for (const auto& p : props) {
    const auto& v = j["properties"][p.name];
    EXPECT_EQ(v["type"], p.type) << p.name;
    if (p.values.empty()) {
      EXPECT_FALSE(v.contains("enum")) << p.name;
    } else {
      EXPECT_EQ(v["enum"].get<std::vector<std::string>>(), p.values) << p.name;
    }
  }
  // args is an array of strings and env maps names to string values.
  EXPECT_EQ(j["properties"]["args"]["items"]["type"], "string");
  EXPECT_EQ(j["properties"]["env"]["additionalProperties"]["type"], "string");
}

TEST_F(ToolTest, ArgumentErrors) {
  auto t = newTool();
  // A source of the wrong JSON type and text that is not JSON both fail with the same prefix; only
  // the prefix is compared because the rest depends on the parser's message.
  tool::Result bad = t->Execute(base::Context::Background(), R"({"source":5})");
  EXPECT_TRUE(bad.Err.message().starts_with("install_source: invalid args: ")) << bad.Err.message();
  tool::Result notJSON = t->Execute(base::Context::Background(), "{");
  EXPECT_TRUE(notJSON.Err.message().starts_with("install_source: invalid args: "));
  // Each case checks that the exact message is returned; a whitespace-only source or name counts
  // as empty, and an unknown op is reported even though a source is given.
  struct Case {
    nlohmann::json args;
    std::string err;
  } cases[] = {
      {{{"op", "remove"}, {"source", "x"}},
       "install_source: op \"remove\" is not supported (want install|uninstall)"},
      {{{"source", "  \t"}}, "install_source requires a non-empty source"},
      {{{"op", "install"}}, "install_source requires a non-empty source"},
      {{{"op", "uninstall"}, {"name", "  "}},
       "install_source: op=uninstall requires a non-empty name"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(*t, c.args).err, c.err) << c.args.dump();
}

TEST_F(ToolTest, NothingToDoIsBlockedAlsoWhenApplying) {
  // Builds installSourceTool directly with every callback null, so normalizeRequest and answerPlan
  // can be driven without any detection.
  installSourceTool t(tmp_.root(), tmp_.path("home"), nullptr, nullptr, nullptr, nullptr);
  for (bool apply : {false, true}) {
    request r;
    r.Source = "somewhere";
    r.Apply = apply;
    // normalizeRequest fills the defaults that appear in the expected answer: op install, scope
    // project and mode auto.
    t.normalizeRequest(r);
    planResult empty;
    empty.warnings = {"looked everywhere"};
    // An empty planResult with only a warning stands for a detection that found nothing.
    auto out = t.answerPlan(base::Context::Background(), empty, r);
    ASSERT_TRUE(out) << out.error().message();
    // The id is computed over the empty action list and the request; the expected answer keeps
    // applied false and actions null even when apply is true, so nothing-to-do is never applied.
    std::string id = computePlanID({}, r);
    EXPECT_EQ(*out, R"({"ok":false,"status":"blocked","op":"install","applied":false,)"
                    R"("source":"somewhere","kind":"","kinds":{"skill":0,"mcp":0},)"
                    R"("scope":"project","mode":"auto","planId":")" +
                        id +
                        R"(","actions":null,"warnings":["looked everywhere"],)"
                        R"("next":"No installable tarnwick skill or MCP server was detected. Ask )"
                        R"(the user for a direct SKILL.md, skill root, .mcp.json, MCP endpoint, )"
                        R"(or package name."})");
  }
}

TEST_F(ToolTest, Uninstall) {
  // The name dup matches both a single-file skill under .tarnwick/skills and an MCP plugin saved
  // in the project config.
  tmp_.write(".tarnwick/skills/dup.md", "---\nname: dup\ndescription: D.\n---\nBody.\n");
  config::Config cfg = config::LoadForEdit(toml());
  config::PluginEntry e;
  e.Name = "dup";
  e.URL = "https://dup.example.org/sse";
  e.Type = "sse";
  ASSERT_TRUE(config::UpsertPlugin(cfg, e));
  // The config is saved to tarnwick.toml at the temp root, where the tool rooted there looks for
  // it.
  ASSERT_TRUE(config::SaveTo(cfg, toml()));
  auto t = newTool();

  // Uninstall matches by name only; the source argument is accepted and ignored.
  auto both = Call(*t, {{"op", "uninstall"}, {"name", "dup"}, {"source", "ignored"}});
  ASSERT_TRUE(both.ok()) << both.err;
  auto j = both.json();
  // Both kinds matched, so the kind reads "mixed" with one of each; mode is empty and no planId is
  // given, since uninstall does not plan.
  EXPECT_EQ(j["kind"], "mixed");
  EXPECT_EQ(j["kinds"], nlohmann::json::parse(R"({"skill":1,"mcp":1})"));
  EXPECT_EQ(j["status"], "done");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["name"], "dup");
  EXPECT_EQ(j["mode"], "");
  EXPECT_FALSE(j.contains("planId"));
  // The skill removal is listed before the server removal, and the server action reports its
  // transport and URL.
  EXPECT_EQ(j["actions"][0]["action"], "remove_skill");
  EXPECT_EQ(j["actions"][0]["riskLevel"], "low");
  EXPECT_EQ(j["actions"][1]["action"], "remove_mcp_server");
  EXPECT_EQ(j["actions"][1]["transport"], "sse");
  EXPECT_EQ(j["actions"][1]["target"], "https://dup.example.org/sse");
  // The disconnect callback ran once with the name; returning false did not stop the uninstall
  // from reporting done.
  EXPECT_EQ(disconnected_, std::vector<std::string>{"dup"});
  EXPECT_FALSE(tarnwick::testing::TempTree::exists(tmp_.path(".tarnwick/skills/dup.md")));
  EXPECT_TRUE(config::LoadForEdit(toml()).Plugins.empty());

  // An unknown name is not an error: the call succeeds and the answer says blocked with ok false.
  auto unknown = Call(*t, {{"op", "uninstall"}, {"name", "nobody"}});
  ASSERT_TRUE(unknown.ok()) << unknown.err;
  EXPECT_EQ(unknown.out,
            R"({"ok":false,"status":"blocked","op":"uninstall","applied":false,"source":"",)"
            R"("name":"nobody","kind":"","kinds":{"skill":0,"mcp":0},"scope":"project",)"
            R"("mode":"","actions":null,"next":"No installed skill or MCP server matched that )"
            R"(name in the chosen scope."})");
}

TEST_F(ToolTest, FailedUninstallSaysHowToRetry) {
  // The skill is a folder with SKILL.md, and the config file is written as text that is not valid
  // TOML.
  tmp_.write(".tarnwick/skills/keep/SKILL.md", "---\nname: keep\ndescription: K.\n---\nBody.\n");
  std::string broken = "not = = toml\n";
  tmp_.write("tarnwick.toml", broken);
  auto r = Call(*newTool(), {{"op", "uninstall"}, {"name", "keep"}});
  ASSERT_TRUE(r.ok()) << r.err;
  auto j = r.json();
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["next"], "Inspect the error, then retry op=uninstall.");
  EXPECT_EQ(j["actions"][0]["status"], "failed");
  EXPECT_EQ(j["actions"][0]["next"], "Inspect the error, then retry op=uninstall.");
  // The action error starts with "save: " followed by the config path, so the failure comes from
  // writing the config.
  EXPECT_TRUE(j["actions"][0]["error"].get<std::string>().starts_with("save: " + toml()));
  // Nothing was removed: the skill folder stays and the broken config keeps its exact bytes.
  EXPECT_TRUE(tarnwick::testing::TempTree::exists(tmp_.path(".tarnwick/skills/keep/SKILL.md")));
  EXPECT_EQ(tarnwick::testing::TempTree::read(toml()), broken);
}

// With an empty root and home, NewTool asks the defaultCurrentDir and defaultUserHomeDir seams;
// they are restored right after construction, so the tool must have captured both values then.
TEST_F(ToolTest, NewToolFillsRootAndHomeThroughItsSeams) {
  tmp_.write("s.md", "---\nname: s\ndescription: S.\n---\nBody.\n");
  auto savedDir = defaultCurrentDir;
  auto savedHome = defaultUserHomeDir;
  defaultCurrentDir = [this]() -> std::expected<std::string, base::Error> { return tmp_.root(); };
  defaultUserHomeDir = [this]() -> std::expected<std::string, base::Error> {
    return tmp_.path("home");
  };
  auto t = NewTool("", "", nullptr, nullptr, nullptr, nullptr);
  defaultCurrentDir = savedDir;
  defaultUserHomeDir = savedHome;
  // The relative source s.md resolves against the root, and global scope puts the install root
  // under home/.tarnwick/skills.
  auto r = Call(*t, {{"source", "s.md"}, {"scope", "global"}});
  ASSERT_TRUE(r.ok()) << r.err;
  auto a = r.json()["actions"][0];
  EXPECT_EQ(a["source"], tmp_.path("s.md"));
  EXPECT_EQ(a["installRoot"], tmp_.path("home/.tarnwick/skills"));
  EXPECT_EQ(a["scope"], "global");
}

TEST_F(ToolTest, ChangingAHeaderChangesThePlanID) {
  auto t = newTool();
  // Plans an MCP install with one header whose value varies; an empty string is returned on
  // failure so the comparisons still run after the failure is reported.
  auto id = [&](const std::string& value) {
    auto r = Call(*t, {{"source", "https://mcp.example.org/v1"},
                       {"kind", "mcp"},
                       {"headers", {{"X-Trace", value}}}});
    EXPECT_TRUE(r.ok()) << r.err;
    return r.ok() ? r.json()["planId"].get<std::string>() : std::string();
  };
  // The same header value gives the same id twice, and a different value gives a different id.
  EXPECT_EQ(id("a"), id("a"));
  EXPECT_NE(id("a"), id("b"));
}

// nextForError picks advice by error kind; each case is also checked wrapped twice, so the lookup
// sees through Wrap.
TEST(NextForError, ByKind) {
  struct Case {
    base::Error err;
    std::string next;
  } cases[] = {
      {newErr(ErrAuthRequired(), "x"),
       "Authentication is required. Add the needed token as an environment variable or header "
       "placeholder, then retry."},
      {newErr(ErrCommandNotFound(), "x"),
       "Install the missing local runtime or use an absolute command path, then retry."},
      {newErr(ErrTargetExists(), "x"),
       "Choose another name, remove the existing entry, or retry MCP installs with replace=true."},
      {newErr(ErrLinkEscapesRoots(), "x"),
       "The link target escapes the project/home root. Pick a source path inside the workspace "
       "or home directory."},
      {newErr(ErrHostDenied(), "x"),
       "Host denied the install. Re-run without apply=true to revise the plan, or ask the user "
       "to confirm."},
      {newErr(ErrNoManifest(), "x"),
       "No installable manifest was found at the source. Provide a direct SKILL.md, .mcp.json, "
       "executable, or package name."},
      {newErr(ErrManifestInvalid(), "x"),
       "The manifest was found but did not validate. Check required fields (command/url/tier)."},
      {newErr(ErrSourceNotReadable(), "x"),
       "The source could not be read. Check the URL/path and try again."},
      {newErr(ErrKindMismatch(), "x"),
       "Inspect the error, fix the source or environment, then retry."},
      {base::NewError("disk full"),
       "Inspect the error, fix the source or environment, then retry."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextForError(c.err), c.next) << c.err.message();
    base::Error wrapped = base::Wrap("outer", base::Wrap("inner", c.err));
    EXPECT_EQ(nextForError(wrapped), c.next) << wrapped.message();
  }
  // The first kind in the table's order wins.
  base::Error both =
      base::Join({newErr(ErrSourceNotReadable(), "a"), newErr(ErrHostDenied(), "b")});
  // cases[4] is HostDenied, which comes before SourceNotReadable in the table even though it is
  // second in the Join.
  EXPECT_EQ(nextForError(both), cases[4].next);
}

TEST(PlanID, WhatEntersIt) {
  action a;
  a.Kind = "mcp";
  a.Action = "install_mcp_server";
  a.Name = "b";
  action s;
  s.Kind = "skill";
  s.Action = "copy_skill";
  s.Name = "a";
  s.skill.Content = "internal members never count";
  request r;
  r.Op = "install";
  r.Source = "src";
  // The two actions are given out of name order to exercise the sorting.
  std::string id = computePlanID({a, s}, r);
  // The id is the 7-character "sha256:" prefix plus 32 more characters.
  EXPECT_EQ(id.size(), 39u);
  EXPECT_TRUE(id.starts_with("sha256:"));
  EXPECT_EQ(computePlanID({s, a}, r), id);  // actions are sorted first
  action s2 = s;
  s2.skill.Content = "something else";
  // Changing an action's skill content leaves the id unchanged.
  EXPECT_EQ(computePlanID({a, s2}, r), id);
  request same = r;
  same.Apply = true;
  same.PlanID = "sha256:whatever";
  same.Strict = true;
  EXPECT_EQ(computePlanID({a, s}, same), id);  // apply, planId and an explicit true strict
  // Only a false Strict moves the id; unset and true give the same value.
  request loose = r;
  loose.Strict = false;
  EXPECT_NE(computePlanID({a, s}, loose), id);
  // Headers enter the id both from the request and from each action.
  request headers = r;
  headers.Headers = {{"X-Trace", "a"}};
  request otherHeaders = r;
  otherHeaders.Headers = {{"X-Trace", "b"}};
  EXPECT_NE(computePlanID({a, s}, headers), computePlanID({a, s}, otherHeaders));
  action b2 = a;
  b2.Headers = {{"X-Trace", "changed"}};
  EXPECT_NE(computePlanID({b2, s}, r), id);
}

// ---------------------------------------------------------------------------------------
// Secrets.

TEST(Secrets, Rules) {
  // A header counts as secret by its name in any letter case, or by its value; a custom name is
  // still secret when the value holds "Bearer" or a token word.
  struct Header {
    std::string name, value;
    bool secret;
  } headers[] = {
      {"Authorization", "x", true},   {"proxy-authorization", "x", true},
      {"COOKIE", "x", true},          {"X-Api-Key", "x", true},
      {"X-Auth-Token", "x", true},    {"Client-Secret", "x", true},
      {"X-Custom", "Bearer x", true}, {"X-Custom", "my TOKEN", true},
      {"X-Trace", "on", false},       {"Accept", "application/json", false},
  };
  for (const auto& h : headers) {
    EXPECT_EQ(secretBearingHeader(h.name, h.value), h.secret) << h.name << ": " << h.value;
  }
  // Environment names holding a secret-like word are flagged in any case, including the
  // run-together "apikey".
  for (std::string n :
       {"API_KEY", "github_token", "Secret", "DB_PASSWORD", "GCP_CREDENTIALS", "apikey"}) {
    EXPECT_TRUE(secretBearingEnv(n)) << n;
  }
  for (std::string n : {"DEBUG", "PATH", "LOG_LEVEL"}) EXPECT_FALSE(secretBearingEnv(n)) << n;
  // A value is reference-only when it is empty, a bare scheme word, or an optional scheme word
  // followed by adjacent ${NAME} references; text between or after references, defaults with :-,
  // names starting with a digit and a bare $NAME do not qualify.
  struct Value {
    std::string value;
    bool referenceOnly;
  } values[] = {
      {"${API_KEY}", true},
      {"Bearer ${API_TOKEN}", true},
      {"  basic ${U}${P} ", true},
      {"token ${T}", true},
      {"", true},
      {"${A}/${B}", false},
      {"Bearer abc", false},
      {"${API_KEY:-fallback}", false},
      {"${1X}", false},
      {"$API_KEY", false},
      {"Bearer", true},
      {"Bearer ${X} extra", false},
  };
  for (const auto& v : values) EXPECT_EQ(referenceOnly(v.value), v.referenceOnly) << v.value;
  // Headers are searched before env: the literal Bearer header is reported first, and only when
  // the header is a reference is the literal API_KEY found.
  auto found = findLiteralSecret({{"Accept", "x"}, {"Authorization", "Bearer abc"}},
                                 {{"API_KEY", "literal"}});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->where, "header");
  EXPECT_EQ(found->key, "Authorization");
  auto env = findLiteralSecret({{"Authorization", "Bearer ${T}"}}, {{"API_KEY", "literal"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->where, "env");
  // DEBUG is not a secret name, so its literal value is allowed, and API_KEY holds a reference, so
  // nothing is found.
  EXPECT_FALSE(findLiteralSecret({{"X-Trace", "on"}}, {{"DEBUG", "1"}, {"API_KEY", "${API_KEY}"}}));
  // Masking ignores the name: references stay as written, any other non-empty value becomes "***"
  // and an empty value stays empty.
  EXPECT_EQ(maskValues({{"DEBUG", "1"}, {"API_KEY", "${API_KEY}"}, {"EMPTY", ""}}),
            (StringMap{{"API_KEY", "${API_KEY}"}, {"DEBUG", "***"}, {"EMPTY", ""}}));
}

TEST_F(ToolTest, LiteralSecretsAreRefusedAndReferencesShownAsWritten) {
  tmp_.write(
      "lit/.mcp.json",
      R"({"mcpServers":{"x":{"url":"https://x.example.org/mcp","headers":{"Authorization":"Bearer abc"}}}})");
  tmp_.write(
      "ref/.mcp.json",
      R"({"mcpServers":{"x":{"url":"https://x.example.org/mcp","headers":{"Authorization":"Bearer ${API_TOKEN}","X-Trace":"on"}},)"
      R"("y":{"command":"node","env":{"API_KEY":"${API_KEY}","DEBUG":"1"}}}})");
  auto t = newTool();
  // A literal Bearer token in a .mcp.json header fails the whole plan as a validation error naming
  // the server and header.
  EXPECT_EQ(Call(*t, {{"source", "lit"}}).err,
            "install_source: manifest did not validate: MCP server \"x\": header "
            "\"Authorization\" holds a literal secret; write it as a ${VAR} reference");
  auto ok = Call(*t, {{"source", "ref"}});
  ASSERT_TRUE(ok.ok()) << ok.err;
  auto j = ok.json();
  // X-Trace is not secret yet is still masked, because the plan shows only references as written.
  EXPECT_EQ(j["actions"][0]["headers"],
            nlohmann::json::parse(R"({"Authorization":"Bearer ${API_TOKEN}","X-Trace":"***"})"));
  EXPECT_EQ(j["actions"][1]["env"],
            nlohmann::json::parse(R"({"API_KEY":"${API_KEY}","DEBUG":"***"})"));
  // A literal secret passed as an argument is refused the same way.
  EXPECT_EQ(Call(*t, {{"source", "https://mcp.example.org/v1"},
                      {"kind", "mcp"},
                      {"name", "remote"},
                      {"headers", {{"X-Api-Key", "abc"}}}})
                .err,
            "install_source: manifest did not validate: MCP server \"remote\": header "
            "\"X-Api-Key\" holds a literal secret; write it as a ${VAR} reference");
}

}  // namespace
}  // namespace tarnwick::installsource
