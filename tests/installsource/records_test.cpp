// The install_source records: exact JSON of actions and answers, internal members never
// leaving the tool, the nine error kinds through wrapping, argument decoding and
// normalisation, and the scope and path helpers.
#include <gtest/gtest.h>

#include "install_test_util.h"
#include "installsource/install_source.h"
#include "support/env_override.h"

namespace tarnwick::installsource {
namespace {

using testutil::toolAt;

// Checks the records and helpers of install_source against exact expected output. It builds
// actions, responses and request strings by hand and passes them through the JSON writers, the
// decoder and helpers on a tool made by toolAt. The JSON tests fix the key order and which keys
// are dropped when empty. They also check that an action's entry, skill and disconnect members
// never reach any JSON form, and that publicCopy clears them. Request tests decode first and then
// call normalizeRequest, so each table row checks both steps in that order.
TEST(ActionJSON, OnlyTheFirstFourKeysWhenTheRestIsEmpty) {
  action a;
  a.Kind = "mcp";
  a.Action = "install_mcp_server";
  EXPECT_EQ(actionJSON(a),
            R"({"kind":"mcp","action":"install_mcp_server","status":"","riskLevel":""})");
}

// Setting every optional key shows the fixed order that follows the four keys always written.
TEST(ActionJSON, EveryKeyInOrder) {
  action a;
  a.Kind = "skill";
  a.Action = "copy_skill";
  a.Status = "done";
  a.RiskLevel = "high";
  a.RiskReasons = {"r1", "r<2>"};
  a.Name = "n";
  a.Source = "s";
  a.Target = "t";
  a.ConfigPath = "c";
  a.Scope = "project";
  a.Mode = "copy";
  a.Transport = "stdio";
  a.URL = "u&v";
  a.Command = "npx";
  a.Args = {"-y", "p"};
  // B is inserted before A, yet the expected JSON lists A first, so env is written in key order
  // rather than insertion order.
  a.Env = {{"B", "2"}, {"A", "1"}};
  a.Headers = {{"X", "y"}};
  a.Skills = {"k"};
  a.SkillCount = 1;
  a.Layout = "canonical_dir";
  a.InstallRoot = "ir";
  a.CanonicalPath = "cp";
  a.Discoverable = true;
  a.Indexed = true;
  a.ToolCount = 3;
  a.Warnings = {"w"};
  a.Error = "e";
  a.Next = "x";
  EXPECT_EQ(actionJSON(a),
            R"({"kind":"skill","action":"copy_skill","status":"done","riskLevel":"high",)"
            R"("riskReasons":["r1","r\u003c2\u003e"],"name":"n","source":"s","target":"t",)"
            R"("configPath":"c","scope":"project","mode":"copy","transport":"stdio",)"
            R"("url":"u\u0026v","command":"npx","args":["-y","p"],"env":{"A":"1","B":"2"},)"
            R"("headers":{"X":"y"},"skills":["k"],"skillCount":1,"layout":"canonical_dir",)"
            R"("installRoot":"ir","canonicalPath":"cp","discoverable":true,"indexed":true,)"
            R"("toolCount":3,"warnings":["w"],"error":"e","next":"x"})");
}

// The entry, skill and disconnect members hold what applying needs. Each planted value contains
// the word "secret", so one search covers them all.
TEST(ActionJSON, InternalMembersNeverLeave) {
  action a;
  a.Kind = "mcp";
  a.Action = "install_mcp_server";
  a.entry.Name = "entry-secret";
  a.entry.Headers = {{"Authorization", "Bearer tok-secret"}};
  a.skill.Name = "skill-secret";
  a.skill.Content = "content-secret";
  bool called = false;
  // The lambda only sets a flag and is never called. It exists so the copy can be checked for an
  // empty callable.
  a.disconnect = [&called] { called = true; };
  EXPECT_EQ(actionJSON(a).find("secret"), std::string::npos);

  // The copy must clear the internal members yet give byte-identical JSON, which shows those
  // members never shape the output.
  action copy = a.publicCopy();
  EXPECT_EQ(copy.entry, config::PluginEntry{});
  EXPECT_EQ(copy.skill, skillCandidate{});
  EXPECT_FALSE(copy.disconnect);
  EXPECT_EQ(actionJSON(copy), actionJSON(a));
  // The original keeps them for applying.
  EXPECT_EQ(a.entry.Name, "entry-secret");
  // ASSERT, because the original must still hold its callback after publicCopy made the stripped
  // copy.
  ASSERT_TRUE(a.disconnect);

  // publicCopies strips every element, and two entries check that none is skipped.
  std::vector<action> copies = publicCopies({a, a});
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& c : copies) {
    EXPECT_TRUE(c.entry.Name.empty());
    EXPECT_TRUE(c.skill.Content.empty());
    EXPECT_FALSE(c.disconnect);
  }

  // A response carries its actions, so responseJSON must strip them as well.
  response r;
  r.Actions = {a};
  EXPECT_EQ(responseJSON(r).find("secret"), std::string::npos);
}

// With no actions, ok and applied are still written as false, kind as empty and both counts in
// kinds as 0. Actions is written as null rather than [], and name, planId and warnings are left
// out.
TEST(ResponseJSON, NoActions) {
  response r;
  r.Status = "blocked";
  r.Op = "install";
  r.Source = "x";
  r.Scope = "project";
  r.Mode = "auto";
  r.Next = "ask";
  EXPECT_EQ(responseJSON(r),
            R"({"ok":false,"status":"blocked","op":"install","applied":false,"source":"x",)"
            R"("kind":"","kinds":{"skill":0,"mcp":0},"scope":"project","mode":"auto",)"
            R"("actions":null,"next":"ask"})");
}

// Once set, name appears after source, planId after mode and warnings after actions. Source and
// mode are written even when empty.
TEST(ResponseJSON, EveryKey) {
  action a;
  a.Kind = "skill";
  a.Action = "remove_skill";
  a.Status = "done";
  a.RiskLevel = "low";
  action b;
  b.Kind = "mcp";
  b.Action = "remove_mcp_server";
  b.Status = "done";
  b.RiskLevel = "medium";
  response r;
  r.OK = true;
  r.Status = "done";
  r.Op = "uninstall";
  r.Applied = true;
  r.Source = "";
  r.Name = "pdf";
  r.Actions = {a, b};
  // One skill action and one mcp action make kindOf give "mixed" and tallyKinds count 1 of each.
  r.Kind = kindOf(r.Actions);
  r.Kinds = tallyKinds(r.Actions);
  r.Scope = "global";
  r.Mode = "";
  r.PlanID = "sha256:00";
  r.Warnings = {"w1"};
  r.Next = "Removed.";
  EXPECT_EQ(responseJSON(r),
            R"({"ok":true,"status":"done","op":"uninstall","applied":true,"source":"",)"
            R"("name":"pdf","kind":"mixed","kinds":{"skill":1,"mcp":1},"scope":"global",)"
            R"("mode":"","planId":"sha256:00","actions":[)"
            R"({"kind":"skill","action":"remove_skill","status":"done","riskLevel":"low"},)"
            R"({"kind":"mcp","action":"remove_mcp_server","status":"done","riskLevel":"medium"}],)"
            R"("warnings":["w1"],"next":"Removed."})");
}

// kindOf gives "" for no actions and the shared kind when every action has it. Any mix gives
// "mixed", whatever the order.
TEST(Kinds, OneKindMixedOrNone) {
  action s, m;
  s.Kind = "skill";
  m.Kind = "mcp";
  EXPECT_EQ(kindOf({}), "");
  EXPECT_EQ(kindOf({s, s}), "skill");
  EXPECT_EQ(kindOf({m}), "mcp");
  EXPECT_EQ(kindOf({m, s}), "mixed");
  kindTally t = tallyKinds({s, m, m});
  EXPECT_EQ(t.Skill, 1);
  EXPECT_EQ(t.MCP, 2);
}

// Every sentinel message starts with "install_source: ". newErr appends ": " and a formatted
// detail, and the kind must survive two base::Wrap layers.
TEST(ErrKind, EachSentinelThroughTwoWraps) {
  const struct {
    const base::Error& sentinel;
    std::string text;
  } cases[] = {
      {ErrAuthRequired(), "authentication required"},
      {ErrCommandNotFound(), "command or runtime not found"},
      {ErrTargetExists(), "target already exists"},
      {ErrLinkEscapesRoots(), "link target escapes skill roots"},
      {ErrSourceNotReadable(), "source is not readable"},
      {ErrNoManifest(), "no installable manifest"},
      {ErrManifestInvalid(), "manifest did not validate"},
      {ErrKindMismatch(), "kind does not match source"},
      {ErrHostDenied(), "host denied the install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.sentinel.message(), "install_source: " + c.text);
    // "{} of {}" with "detail" and 2 formats to "detail of 2", which detail() later returns
    // without the sentinel text.
    base::Error e = newErr(c.sentinel, "{} of {}", "detail", 2);
    EXPECT_EQ(e.message(), "install_source: " + c.text + ": detail of 2");
    base::Error wrapped = base::Wrap("outer", base::Wrap("inner", e));
    EXPECT_TRUE(base::Is(wrapped, c.sentinel));
    // As reaches through both wraps to the errKind, whose sentinel() must compare equal to the
    // case's own sentinel.
    auto* k = base::As<errKind>(wrapped);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->detail(), "detail of 2");
    EXPECT_EQ(k->sentinel(), c.sentinel);
    // No other kind matches.
    for (const auto& other : cases) {
      // Comparing addresses skips only the case itself. No other sentinel may match, even though
      // all their messages share the same prefix.
      if (&other.sentinel != &c.sentinel) {
        EXPECT_FALSE(base::Is(wrapped, other.sentinel));
      }
    }
  }
}

// Every key is set with padding or odd case, and the unknown key is accepted without error.
TEST(Request, DecodesEveryKeyAndNormalises) {
  auto r = decodeRequest(
      R"({"op":"","source":"  ./skills \n","kind":" MCP ","apply":true,"scope":"user",)"
      R"("mode":"LINK","name":"n","transport":"Streamable-HTTP","command":"c","args":["a","b"],)"
      R"("env":{"A":"1"},"headers":{"H":"v"},"tier":" EAGER ","replace":true,"strict":false,)"
      R"("planId":"sha256:1","unknown":1})");
  ASSERT_TRUE(r) << r.error().message();
  // normalizeRequest rewrites in place. The empty op becomes "install", source is trimmed, and
  // kind, mode and tier are trimmed and lowercased. Under root /proj the scope "user" becomes
  // "project".
  toolAt("/proj").normalizeRequest(*r);
  EXPECT_EQ(r->Op, "install");
  EXPECT_EQ(r->Source, "./skills");
  EXPECT_EQ(r->Kind, "mcp");
  EXPECT_TRUE(r->Apply);
  EXPECT_EQ(r->Scope, "project");
  EXPECT_EQ(r->Mode, "link");
  EXPECT_EQ(r->Name, "n");
  // "Streamable-HTTP" folds to "http", while "streamable_http" in the next test falls back to
  // auto, so only some spellings are recognised.
  EXPECT_EQ(r->Transport, "http");
  EXPECT_EQ(r->Command, "c");
  EXPECT_EQ(r->Args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->Env, (StringMap{{"A", "1"}}));
  EXPECT_EQ(r->Headers, (StringMap{{"H", "v"}}));
  EXPECT_EQ(r->Tier, "eager");
  EXPECT_TRUE(r->Replace);
  // An explicit false stays in the optional and strict() reports it. The next test shows absent or
  // null strict reading as true.
  EXPECT_EQ(r->Strict, std::optional<bool>(false));
  EXPECT_FALSE(r->strict());
  EXPECT_EQ(r->PlanID, "sha256:1");
}

// Each row decodes args, normalises against a tool rooted at root and compares the results.
// Defaults are install, auto, lazy and strict true, and an empty or blank root turns every scope
// into global. Unrecognised kind, mode and transport spellings fall back to auto. Keys match
// case-sensitively, so STRICT and Tier in the last row are ignored.
TEST(Request, Normalisations) {
  const struct {
    std::string args;
    std::string root;
    std::string op, kind, scope, mode, transport, tier;
    bool strict;
  } cases[] = {
      {"{}", "/proj", "install", "auto", "project", "auto", "auto", "lazy", true},
      {"{}", "", "install", "auto", "global", "auto", "auto", "lazy", true},
      {R"({"op":"uninstall","scope":" Global "})", "/proj", "uninstall", "auto", "global", "auto",
       "auto", "lazy", true},
      {R"({"scope":"project"})", "  ", "install", "auto", "global", "auto", "auto", "lazy", true},
      {R"({"kind":"skills","mode":"symlink","transport":"streamable_http"})", "/p", "install",
       "auto", "project", "auto", "auto", "lazy", true},
      {R"({"kind":"Skill","mode":" register","transport":"SSE"})", "/p", "install", "skill",
       "project", "register", "sse", "lazy", true},
      // An unknown tier stays as written, for validation to report.
      {R"({"tier":"Warm"})", "/p", "install", "auto", "project", "auto", "auto", "Warm", true},
      {R"({"tier":"background","strict":null})", "/p", "install", "auto", "project", "auto", "auto",
       "background", true},
      {R"({"STRICT":true,"Tier":"lazy"})", "/p", "install", "auto", "project", "auto", "auto",
       "lazy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " root=" + c.root);
    auto r = decodeRequest(c.args);
    ASSERT_TRUE(r) << r.error().message();
    toolAt(c.root).normalizeRequest(*r);
    EXPECT_EQ(r->Op, c.op);
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Scope, c.scope);
    EXPECT_EQ(r->Mode, c.mode);
    EXPECT_EQ(r->Transport, c.transport);
    EXPECT_EQ(r->Tier, c.tier);
    EXPECT_EQ(r->strict(), c.strict);
  }
}

// A type mismatch names the JSON type found, the field and the target type in the []string and
// map[string]string notation shown. For env the field is the map and the type is its element type.
// A top-level array or truncated input also fails.
TEST(Request, WrongTypesFail) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"apply":"yes"})", R"(json: cannot unmarshal string into field "apply" of type bool)"},
      {R"({"args":"a b"})", R"(json: cannot unmarshal string into field "args" of type []string)"},
      {R"({"env":{"A":1}})", R"(json: cannot unmarshal number into field "env" of type string)"},
      {R"({"headers":[]})",
       R"(json: cannot unmarshal array into field "headers" of type map[string]string)"},
      {R"({"strict":"no"})", R"(json: cannot unmarshal string into field "strict" of type bool)"},
  };
  for (const auto& [args, want] : cases) {
    auto r = decodeRequest(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_FALSE(decodeRequest("[1]"));
  EXPECT_FALSE(decodeRequest("{"));
}

// Global scope resolves to XDG_CONFIG_HOME/tarnwick/config.toml, and project scope to
// tarnwick.toml under the project root.
TEST(Paths, ConfigPathOfScope) {
  {
    testsupport::EnvOverride env({{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}});
    EXPECT_EQ(toolAt("/proj").configPath("global"), "/xdg/tarnwick/config.toml");
    EXPECT_EQ(toolAt("/proj").configPath("project"), "/proj/tarnwick.toml");
  }
  {
    // Without a user directory, "global" falls back to the project file.
    testsupport::EnvOverride env({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}});
    EXPECT_EQ(toolAt("/proj").configPath("global"), "/proj/tarnwick.toml");
  }
}

// With a non-blank root, "user" and "" map to project, and input is trimmed and lowercased. With
// an empty or blank root, every input maps to global.
TEST(Paths, NormalizeScope) {
  const struct {
    std::string root, in, want;
  } cases[] = {
      {"/p", "user", "project"}, {"/p", "", "project"},   {"/p", " GLOBAL ", "global"},
      {"", "project", "global"}, {" ", "user", "global"}, {"", "global", "global"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolAt(c.root).normalizeScope(c.in), c.want) << c.root << " " << c.in;
  }
}

// "~" and "~/" expand to the home given to toolAt and input is trimmed. "~user" and "~\" stay
// literal and are joined to the root like any relative path. Results are cleaned of ".", ".." and
// trailing slashes.
TEST(Paths, ResolvePath) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"~", "/home/u"},
      {" ~/skills/a ", "/home/u/skills/a"},
      {"~user/x", "/proj/~user/x"},
      {"~\\x", "/proj/~\\x"},
      {"rel/../b", "/proj/b"},
      {"/abs/./c/", "/abs/c"},
      {".", "/proj"},
  };
  auto t = toolAt("/proj", "/home/u");
  for (const auto& c : cases) EXPECT_EQ(t.resolvePath(c.in), c.want) << c.in;
}

// A relative path counts as safe, even "../outside". An absolute path is safe only if, after
// cleaning, it equals or lies under home or root by whole components: "/rx/skill" fails against
// /r, and "/r/../etc" fails because ".." is resolved first. An empty path fails, empty home and
// root reject every absolute path, and a trailing slash on home still matches.
TEST(Paths, IsLinkTargetSafe) {
  const struct {
    std::string path, home, root;
    bool safe;
  } cases[] = {
      {"", "/h", "/r", false},          {"relative/skill", "/h", "/r", true},
      {"../outside", "", "", true},     {"/r", "/h", "/r", true},
      {"/r/", "/h", "/r", true},        {"/r/skills/a", "/h", "/r", true},
      {"/h/.x/../y", "/h", "/r", true}, {"/rx/skill", "/h", "/r", false},  // shares only the prefix
      {"/r/../etc", "/h", "/r", false}, {"/etc/passwd", "/h", "/r", false},
      {"/r/a", "", "", false},          {"/h/a", "/h/", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLinkTargetSafe(c.path, c.home, c.root), c.safe)
        << c.path << " home=" << c.home << " root=" << c.root;
  }
}

}  // namespace
}  // namespace tarnwick::installsource
