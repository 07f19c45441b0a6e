// Planning: sources on a fake repository host reached for real inside a network namespace,
// and local folders, files and package names.
#include <sys/stat.h>

#include <regex>

#include "install_test_util.h"
#include "installsource/install_source.h"
#include "support/env_override.h"
#include "support/netns.h"
#include "support/temp_tree.h"

namespace tarnwick::installsource {
namespace {

using testsupport::ScriptedServer;
using testutil::Call;
using testutil::FakeGitHub;

// Collects each action's name in plan order, so a test can compare which skills a plan picked.
std::vector<std::string> names(const std::vector<action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(a.Name);
  return out;
}

// The targets the fake host received, in arrival order and with their query strings, so a test can
// check both which addresses were fetched and in what order.
std::vector<std::string> paths(const ScriptedServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.Requests()) out.push_back(r.target);
  return out;
}

// Front matter with an optional name and a description, then a body. An empty name leaves the name
// line out, so the planner has to derive the name itself.
std::string plannedSkillText(const std::string& name, const std::string& description) {
  std::string fm = "---\n";
  if (!name.empty()) fm += "name: " + name + "\n";
  return fm + "description: " + description + "\n---\nDo the thing.\n";
}

// ---------------------------------------------------------------------------------------
// Against the fake repository host, reached for real: every test runs again inside a
// network namespace of its own, where the host listens on a TEST-NET address.

class GitHubPlanning : public ::testing::Test {
 protected:
  /// Outside the namespace: runs the test there and returns false. Inside: starts the host.
  bool enter() {
    // Every test body begins with "if (!enter()) return;", so the outer process stops here after
    // the run inside the namespace.
    if (!testsupport::InOwnNetworkNamespace({testutil::kFakeHostAddress})) return false;
    server_ = std::make_unique<ScriptedServer>(testutil::kFakeHostAddress);
    gh_ = std::make_unique<FakeGitHub>(*server_);
    // The endpoints are process-wide. The old ones are saved so TearDown can restore them, and the
    // host, raw base and API root are pointed at the fake host.
    saved_ = currentGitHubEndpoints();
    setGitHubEndpoints({testutil::kFakeHostAddress, gh_->rawBase(), gh_->apiRoot()});
    // The tool is rooted in the temp tree with its home under it, and it fetches through
    // ssrfGuardClient; its other services are null.
    tool_ = std::make_unique<installSourceTool>(
        tmp_.root(), tmp_.path("home"), ssrfGuardClient(nullptr), nullptr, nullptr, nullptr);
    return true;
  }
  // server_ is set only inside the namespace, where saved_ is filled right after it, so the outer
  // process restores nothing.
  void TearDown() override {
    if (server_) setGitHubEndpoints(saved_);
  }
  // The request goes through normalizeRequest as a real call would. An unset strict leaves the
  // tool's default, which the README test shows to be strict.
  request req(std::string source, std::string kind = "auto", std::optional<bool> strict = {}) {
    request r;
    r.Source = std::move(source);
    r.Kind = std::move(kind);
    r.Strict = strict;
    tool_->normalizeRequest(r);
    return r;
  }
  // plan is called directly, so a test sees actions, warnings and errors as records rather than
  // the JSON answer.
  planResult plan(const request& r) { return tool_->plan(base::Context::Background(), r); }

  tarnwick::testing::TempTree tmp_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<FakeGitHub> gh_;
  githubEndpoints saved_;
  std::unique_ptr<installSourceTool> tool_;
};

// A blob address is turned into its raw address, /o/r/blob/main/<path> becoming
// /raw/o/r/main/<path>. That single file is the only request, so no probe or scan runs.
TEST_F(GitHubPlanning, BlobAddressIsPlannedFromItsRawAddress) {
  if (!enter()) return;
  gh_->File("o/r", "main", "skills/pdf/SKILL.md", plannedSkillText("pdf", "Reads PDFs."));
  gh_->Publish();
  planResult r = plan(req(gh_->web("o/r/blob/main/skills/pdf/SKILL.md")));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].Action, "copy_skill");
  EXPECT_EQ(r.actions[0].Name, "pdf");
  EXPECT_EQ(r.actions[0].Source, gh_->rawBase() + "/o/r/main/skills/pdf/SKILL.md");
  EXPECT_EQ(paths(*server_), std::vector<std::string>{"/raw/o/r/main/skills/pdf/SKILL.md"});
}

// The file begins with a byte-order mark and uses CRLF line ends, yet it still parses. Fetched by
// address, it has no front-matter name, so it is named "skill" after SKILL.md; the repository scan
// names the same file "pdf" after its folder.
TEST_F(GitHubPlanning, DownloadedSkillIsNamedByItsURLWhereTheScanNamesItsFolder) {
  if (!enter()) return;
  std::string windows = "\xEF\xBB\xBF---\r\ndescription: Reads PDFs.\r\n---\r\nDo it.\r\n";
  gh_->File("o/r", "main", "pdf/SKILL.md", windows);
  gh_->Publish();
  planResult direct = plan(req(gh_->rawBase() + "/o/r/main/pdf/SKILL.md"));
  ASSERT_FALSE(direct.err) << direct.err.message();
  EXPECT_EQ(names(direct.actions), std::vector<std::string>{"skill"});
  planResult scanned = plan(req(gh_->web("o/r"), "skill"));
  ASSERT_FALSE(scanned.err) << scanned.err.message();
  EXPECT_EQ(names(scanned.actions), std::vector<std::string>{"pdf"});
  // The repository's text is kept exactly as fetched.
  EXPECT_EQ(scanned.actions[0].skill.Content, windows);
}

TEST_F(GitHubPlanning, DotGitAddressTriesMainBeforeMaster) {
  if (!enter()) return;
  gh_->File("o/r", "master", "tools/fmt/SKILL.md", plannedSkillText("fmt", "Formats."));
  gh_->Publish();
  planResult r = plan(req(gh_->web("o/r.git")));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(names(r.actions), std::vector<std::string>{"fmt"});
  EXPECT_EQ(paths(*server_), (std::vector<std::string>{
                                 "/raw/o/r/main/.mcp.json",
                                 "/api/repos/o/r/contents?ref=main",
                                 "/raw/o/r/master/.mcp.json",
                                 "/api/repos/o/r/contents?ref=master",
                                 "/api/repos/o/r/contents/tools?ref=master",
                                 "/api/repos/o/r/contents/tools/fmt?ref=master",
                                 "/raw/o/r/master/tools/fmt/SKILL.md",
                             }));
  // The warnings grow over both attempts: main's probe and scan, then master's probe.
  ASSERT_EQ(r.warnings.size(), 3u);
  // The three warnings are main's .mcp.json probe, main's scan (prefixed "github repo o/r@main"),
  // and master's .mcp.json probe; master's scan succeeds and adds none.
  EXPECT_TRUE(r.warnings[0].starts_with(gh_->rawBase() + "/o/r/main/.mcp.json: ")) << r.warnings[0];
  EXPECT_TRUE(r.warnings[1].starts_with("github repo o/r@main: ")) << r.warnings[1];
  EXPECT_TRUE(r.warnings[2].starts_with(gh_->rawBase() + "/o/r/master/.mcp.json: "))
      << r.warnings[2];
}

// A tree address fixes the ref at dev and the start folder at skills. The probe looks for
// skills/.mcp.json, and the scan never lists the other/ folder.
TEST_F(GitHubPlanning, TreeAddressTriesOnlyItsRefFromItsFolder) {
  if (!enter()) return;
  gh_->File("o/r", "dev", "skills/lint/SKILL.md", plannedSkillText("lint", "Lints."));
  gh_->File("o/r", "dev", "other/x/SKILL.md", plannedSkillText("x", "Elsewhere."));
  gh_->Publish();
  planResult r = plan(req(gh_->web("o/r/tree/dev/skills")));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(names(r.actions), std::vector<std::string>{"lint"});
  EXPECT_EQ(paths(*server_), (std::vector<std::string>{
                                 "/raw/o/r/dev/skills/.mcp.json",
                                 "/api/repos/o/r/contents/skills?ref=dev",
                                 "/api/repos/o/r/contents/skills/lint?ref=dev",
                                 "/raw/o/r/dev/skills/lint/SKILL.md",
                             }));
}

// A root .mcp.json wins for kind auto: its server is planned and no scan follows, hence exactly
// one request.
TEST_F(GitHubPlanning, ManifestProbeComesFirstForKindAuto) {
  if (!enter()) return;
  gh_->File("o/r", "main", ".mcp.json",
            R"({"mcpServers":{"api":{"url":"https://api.example.org/mcp"}}})");
  gh_->File("o/r", "main", "s/SKILL.md", plannedSkillText("s", "A skill."));
  gh_->Publish();
  planResult r = plan(req(gh_->web("o/r")));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(r.actions[0].Action, "install_mcp_server");
  EXPECT_EQ(r.actions[0].Source, gh_->rawBase() + "/o/r/main/.mcp.json");
  EXPECT_EQ(server_->Requests().size(), 1u);
}

// Each of these becomes a remote endpoint at the address itself: a repository address asked for as
// kind mcp, and plain https addresses whose transport comes from the path ("/sse" gives sse,
// anything else http).
TEST_F(GitHubPlanning, AddressesThatPlanWithoutAnyRequest) {
  if (!enter()) return;
  struct Case {
    std::string source, kind, transport;
  } cases[] = {
      {gh_->web("o/r"), "mcp", "http"},  // a repository address with kind mcp
      {"https://mcp.example.test/v1", "auto", "http"},
      {"https://tools.example.test/sse", "auto", "sse"},
  };
  for (const auto& c : cases) {
    planResult r = plan(req(c.source, c.kind));
    ASSERT_FALSE(r.err) << c.source << ": " << r.err.message();
    ASSERT_EQ(r.actions.size(), 1u) << c.source;
    EXPECT_EQ(r.actions[0].Action, "install_mcp_server") << c.source;
    EXPECT_EQ(r.actions[0].URL, c.source);
    EXPECT_EQ(r.actions[0].Transport, c.transport) << c.source;
  }
  // Zero requests shows none of the three addresses was fetched.
  EXPECT_EQ(server_->Requests().size(), 0u);
}

// Nothing is published for o/empty, so every probe and scan finds nothing. The final error carries
// no warnings, even though both main and master were tried.
TEST_F(GitHubPlanning, AutoURLThatMatchesNothingAsksForKindMCP) {
  if (!enter()) return;
  gh_->Publish();
  std::string source = gh_->web("o/empty");
  planResult r = plan(req(source));
  EXPECT_EQ(r.err.message(),
            "install_source: kind does not match source: URL " + base::GoQuote(source) +
                " is not a direct MCP endpoint or skill manifest; provide a raw SKILL.md, "
                ".mcp.json, or use kind='mcp' for a remote MCP endpoint");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.actions.empty());
  // Kind "skill" has its own text.
  EXPECT_EQ(plan(req(source, "skill")).err.message(),
            "install_source: kind does not match source: URL " + base::GoQuote(source) +
                " is not a direct markdown skill file or GitHub SKILL.md");
}

// A root SKILL.md without a name takes the repository's name, "pdf-tools"; a nested skill keeps
// its own name. notes.md, which has no front matter, is passed over without a warning.
TEST_F(GitHubPlanning, SingleSkillRepositoryIsNamedAfterTheRepository) {
  if (!enter()) return;
  gh_->File("o/pdf-tools", "main", "SKILL.md", plannedSkillText("", "Root skill."));
  gh_->File("o/pdf-tools", "main", "extra/split/SKILL.md", plannedSkillText("split", "Splits."));
  gh_->File("o/pdf-tools", "main", "notes.md", "no front matter\n");
  gh_->Publish();
  planResult r = plan(req(gh_->web("o/pdf-tools"), "skill"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(names(r.actions), (std::vector<std::string>{"pdf-tools", "split"}));
  for (const auto& a : r.actions) EXPECT_EQ(a.Action, "copy_skill");
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
}

// l3 sits three folders down and is found. No request ever names l4, so the scan stops before a
// fourth folder level. The skipped folder names are neither listed nor fetched.
TEST_F(GitHubPlanning, ScanDepthAndSkippedFolders) {
  if (!enter()) return;
  gh_->File("o/r", "main", "a/b/l3/SKILL.md", plannedSkillText("l3", "Level three."));
  gh_->File("o/r", "main", "a/b/c/l4/SKILL.md", plannedSkillText("l4", "Level four."));
  for (std::string skipped :
       {"references", "assets", "scripts", ".github", ".git", "node_modules"}) {
    gh_->File("o/r", "main", skipped + "/s/SKILL.md", plannedSkillText("in-" + skipped, "Hidden."));
  }
  gh_->Publish();
  planResult r = plan(req(gh_->web("o/r"), "skill"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(names(r.actions), std::vector<std::string>{"l3"});
  for (const auto& target : paths(*server_)) {
    EXPECT_EQ(target.find("/l4"), std::string::npos) << "level 4 listed: " << target;
    for (std::string skipped :
         {"references", "assets", "scripts", "github", ".git", "node_modules"}) {
      EXPECT_EQ(target.find("/" + skipped), std::string::npos) << target;
    }
  }
}

// After the planner's sort, o/full's README comes before the 200 skills and its plan passes. In
// o/over, zz.txt comes after the 200th skill, and that plan fails even though zz.txt is not
// markdown.
TEST_F(GitHubPlanning, TwoHundredSkillsAgainstOneMoreEntry) {
  if (!enter()) return;
  for (int i = 0; i < 200; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "s%03d", i);
    gh_->File("o/full", "main", std::string(name) + ".md", plannedSkillText(name, "One of many."));
    gh_->File("o/over", "main", std::string(name) + ".md", plannedSkillText(name, "One of many."));
  }
  gh_->File("o/full", "main", "README", "not markdown, listed first");
  gh_->File("o/over", "main", "zz.txt", "listed after the 200th skill");
  gh_->Publish();
  request full = req(gh_->web("o/full"), "skill");
  auto ok = tool_->planGitHubSkillRepo(base::Context::Background(), "main", full,
                                       *parseGitHubRepoSource(full.Source));
  ASSERT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.actions.size(), 200u);
  request over = req(gh_->web("o/over"), "skill");
  auto failed = tool_->planGitHubSkillRepo(base::Context::Background(), "main", over,
                                           *parseGitHubRepoSource(over.Source));
  EXPECT_EQ(failed.err.message(),
            "install_source: manifest did not validate: too many skills under GitHub repo; limit "
            "is 200");
}

// The root holds 1000 markdown files without front matter. One listing plus 999 file fetches reach
// the 1000-request cap, and the scan stops with the error instead of fetching the last file.
TEST_F(GitHubPlanning, OneScanMakesAtMostAThousandRequests) {
  if (!enter()) return;
  for (int i = 0; i < 1000; ++i) gh_->File("o/r", "main", "n" + std::to_string(i) + ".md", "x\n");
  gh_->Publish();
  request r = req(gh_->web("o/r"), "skill");
  auto scan = tool_->scanGitHubSkills(base::Context::Background(), "main", r,
                                      *parseGitHubRepoSource(r.Source));
  EXPECT_EQ(scan.err.message(),
            "install_source: manifest did not validate: GitHub repo scan needs more than 1000 "
            "requests; name a folder of the repository instead");
  EXPECT_EQ(server_->Requests().size(), 1000u);
}

// A README.md without front matter is passed over silently when strict, the default. With strict
// false, it becomes a skill named "README".
TEST_F(GitHubPlanning, ReadmeIsSkippedWhenStrictAndASkillWhenNot) {
  if (!enter()) return;
  gh_->File("o/r", "main", "README.md", "# Read me\n\nPlain text.\n");
  gh_->File("o/r", "main", "tool/SKILL.md", plannedSkillText("tool", "A tool."));
  gh_->Publish();
  planResult strict = plan(req(gh_->web("o/r"), "skill"));
  ASSERT_FALSE(strict.err) << strict.err.message();
  EXPECT_EQ(names(strict.actions), std::vector<std::string>{"tool"});
  EXPECT_TRUE(strict.warnings.empty());
  planResult loose = plan(req(gh_->web("o/r"), "skill", false));
  ASSERT_FALSE(loose.err) << loose.err.message();
  EXPECT_EQ(names(loose.actions), (std::vector<std::string>{"README", "tool"}));
  // A repository with nothing but the README has no skills when strict.
  request bare = req(gh_->web("o/bare"), "skill");
  gh_->File("o/bare", "main", "README.md", "# Read me\n");
  gh_->Publish();
  auto none = tool_->planGitHubSkillRepo(base::Context::Background(), "main", bare,
                                         *parseGitHubRepoSource(bare.Source));
  EXPECT_EQ(none.err.message(),
            "install_source: no installable manifest: no SKILL.md or <name>.md skills found under "
            "GitHub repo path .");
  // Kind "mcp" on a markdown address wants a manifest in it.
  EXPECT_EQ(plan(req(gh_->rawBase() + "/o/r/main/tool/SKILL.md", "mcp")).err.message(),
            "install_source: kind does not match source: downloaded URL did not contain a "
            "requested mcp install source");
}

// Listing bodies are served as written. HTML fails as an invalid contents response with the JSON
// parser's message appended. A single object instead of an array is taken as a one-entry listing
// whose missing download_url comes back empty.
TEST_F(GitHubPlanning, ListingsThatAreNoListing) {
  if (!enter()) return;
  gh_->RawListing("o/r", "main", "", "<html>rate limited</html>");
  gh_->RawListing("o/one", "main", "", R"({"name":"SKILL.md","path":"SKILL.md","type":"file"})");
  gh_->Publish();
  request r = req(gh_->web("o/r"), "skill");
  auto listing = tool_->fetchGitHubContents(base::Context::Background(), "main", "",
                                            *parseGitHubRepoSource(r.Source));
  ASSERT_FALSE(listing);
  std::string address = server_->BaseURL() + "/api/repos/o/r/contents?ref=main";
  EXPECT_EQ(listing.error().message(),
            "install_source: manifest did not validate: " + address +
                ": invalid GitHub contents response: " +
                base::ParseJson("<html>rate limited</html>").error().message());
  EXPECT_TRUE(base::Is(listing.error(), ErrManifestInvalid()));
  // One object is the listing of a file path.
  auto one = tool_->fetchGitHubContents(base::Context::Background(), "main", "",
                                        *parseGitHubRepoSource(gh_->web("o/one")));
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Path, "SKILL.md");
  EXPECT_EQ((*one)[0].DownloadURL, "");
}

// ---------------------------------------------------------------------------------------
// Pure helpers.

TEST(ParseGitHubRepoSource, Shapes) {
  // The host matches regardless of case, and port 443, ".git" and a trailing slash are dropped.
  // Only tree addresses set ref and path; blob, issue and other repository addresses yield just
  // owner and repo. An owner alone, or another host, fails.
  struct Case {
    std::string source;
    bool ok;
    std::string owner, repo, ref, path;
  } cases[] = {
      {"https://github.com/o/r", true, "o", "r", "", ""},
      {"https://GitHub.com:443/o/r.git/", true, "o", "r", "", ""},
      {"https://github.com/o/r/tree/dev", true, "o", "r", "dev", ""},
      {"https://github.com/o/r/tree/dev/skills/pdf", true, "o", "r", "dev", "skills/pdf"},
      {"https://github.com/o/r/blob/main/SKILL.md", true, "o", "r", "", ""},
      {"https://github.com/o/r/issues/4", true, "o", "r", "", ""},
      {"https://github.com/o", false, "", "", "", ""},
      {"https://gitlab.com/o/r", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto src = parseGitHubRepoSource(c.source);
    ASSERT_EQ(src.has_value(), c.ok) << c.source;
    if (!src) continue;
    EXPECT_EQ(src->Owner, c.owner) << c.source;
    EXPECT_EQ(src->Repo, c.repo) << c.source;
    EXPECT_EQ(src->Ref, c.ref) << c.source;
    EXPECT_EQ(src->Path, c.path) << c.source;
  }
  // branches() gives main then master when no ref was parsed, and only the parsed ref otherwise.
  EXPECT_EQ(parseGitHubRepoSource("https://github.com/o/r")->branches(),
            (std::vector<std::string>{"main", "master"}));
  EXPECT_EQ(parseGitHubRepoSource("https://github.com/o/r/tree/v2")->branches(),
            std::vector<std::string>{"v2"});
}

// joinURLPath trims slashes from the ends of each part, drops empty parts and joins the rest with
// single slashes. Slashes inside a part stay, so {"x/y", "z"} gives "x/y/z", and no parts give "".
TEST(JoinURLPath, TrimsAndDropsEmptyParts) {
  EXPECT_EQ(joinURLPath({"", ".mcp.json"}), ".mcp.json");
  EXPECT_EQ(joinURLPath({"/skills/", "pdf"}), "skills/pdf");
  EXPECT_EQ(joinURLPath({"//", "/a//", "", "b/"}), "a/b");
  EXPECT_EQ(joinURLPath({"x/y", "z"}), "x/y/z");
  EXPECT_EQ(joinURLPath({}), "");
}

// Names are trimmed and compared regardless of case, and a blank name is skipped. Near names such
// as "asset" or ".gitignore" are kept.
TEST(SkipSkillRepoDir, Names) {
  for (std::string n :
       {"", " ", ".git", ".GitHub", "Assets", "scripts ", "references", "node_modules"}) {
    EXPECT_TRUE(skipSkillRepoDir(n)) << n;
  }
  for (std::string n : {"skills", "src", ".gitignore", "asset"})
    EXPECT_FALSE(skipSkillRepoDir(n)) << n;
}

// ---------------------------------------------------------------------------------------
// Local sources.

class LocalPlanning : public ::testing::Test {
 protected:
  // tool_ is the public Tool that answers JSON through Call, and direct_ has the same roots so
  // tests can call plan on it directly.
  LocalPlanning()
      : tool_(NewTool(tmp_.root(), tmp_.path("home"), nullptr, nullptr, nullptr, nullptr)),
        direct_(tmp_.root(), tmp_.path("home"), nullptr, nullptr, nullptr, nullptr) {}
  // normalizeRequest fills the defaults first; an empty mode shows up in the JSON answer as
  // "auto".
  planResult plan(std::string source, std::string kind = "auto", std::string mode = "") {
    request r;
    r.Source = std::move(source);
    r.Kind = std::move(kind);
    r.Mode = std::move(mode);
    direct_.normalizeRequest(r);
    return direct_.plan(base::Context::Background(), r);
  }
  // Each entry reads "<action> <name>". Register actions have an empty name, so they read
  // "register_skill_root " with a trailing blank.
  std::vector<std::string> actionsOf(const planResult& r) {
    std::vector<std::string> out;
    for (const auto& a : r.actions) out.push_back(a.Action + " " + a.Name);
    return out;
  }

  tarnwick::testing::TempTree tmp_;
  std::shared_ptr<tool::Tool> tool_;
  installSourceTool direct_;
};

// A folder holding only .mcp.json plans as kind mcp, with per-kind counts. The failed skill scan
// of the same folder is kept as a warning after the manifest's own split note.
TEST_F(LocalPlanning, ManifestFolderAnswersAPlan) {
  tmp_.write(
      "src/.mcp.json",
      R"({"mcpServers":{"fs":{"command":"npx -y @modelcontextprotocol/server-filesystem /tmp"}}})");
  // The relative source "src" is echoed as given, while the action's source is the absolute
  // manifest path under the project root.
  auto first = Call(*tool_, {{"source", "src"}});
  ASSERT_TRUE(first.ok()) << first.err;
  auto j = first.json();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["status"], "planned");
  EXPECT_EQ(j["op"], "install");
  EXPECT_EQ(j["applied"], false);
  EXPECT_EQ(j["source"], "src");
  EXPECT_EQ(j["kind"], "mcp");
  EXPECT_EQ(j["kinds"], nlohmann::json::parse(R"({"skill":0,"mcp":1})"));
  EXPECT_EQ(j["scope"], "project");
  EXPECT_EQ(j["mode"], "auto");
  EXPECT_FALSE(j.contains("name"));
  std::string id = j["planId"];
  // The plan id is "sha256:" followed by 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("^sha256:[0-9a-f]{32}$"))) << id;
  nlohmann::json want = {
      {"kind", "mcp"},
      {"action", "install_mcp_server"},
      {"status", "planned"},
      {"riskLevel", "high"},
      {"riskReasons",
       {"runs a local command: npx -y @modelcontextprotocol/server-filesystem /tmp"}},
      {"name", "fs"},
      {"source", tmp_.path("src/.mcp.json")},
      {"configPath", tmp_.path("tarnwick.toml")},
      {"scope", "project"},
      {"transport", "stdio"},
      {"command", "npx"},
      {"args", {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"}},
  };
  EXPECT_EQ(j["actions"], nlohmann::json::array({want}));
  EXPECT_EQ(j["warnings"], nlohmann::json::array(
                               {"fs: split a pasted MCP command line into command and args",
                                "install_source: no installable manifest: no SKILL.md or <name>.md "
                                "skills found under " +
                                    tmp_.path("src")}));
  EXPECT_EQ(j["next"],
            "Review the plan (especially each action's riskLevel). Call install_source again "
            "with apply=true and the same planId to install.");
  // The same request over the same source has the same id.
  auto second = Call(*tool_, {{"source", "src"}});
  EXPECT_EQ(second.json()["planId"], id);
  // The action's key order is the record's.
  std::string out = first.out;
  // The key order is checked in the raw text, because nlohmann::json sorts object keys on parse
  // and would hide it.
  EXPECT_NE(
      out.find(
          R"({"kind":"mcp","action":"install_mcp_server","status":"planned","riskLevel":"high",)"),
      std::string::npos)
      << out;
}

// The fixtures: a folder with both a manifest and a skill, a folder of two skill folders plus a
// nested loose file, an empty folder, and a plain text file.
TEST_F(LocalPlanning, EdgeCases) {
  std::string skill = plannedSkillText("", "Does a thing.");
  tmp_.write(
      "both/.mcp.json",
      R"({"mcpServers":{"zeta":{"url":"https://z.example.org/mcp"},"alpha":{"command":"node"}}})");
  tmp_.write("both/SKILL.md", plannedSkillText("both", "Both kinds."));
  tmp_.write("lib/one/SKILL.md", skill);
  tmp_.write("lib/two/SKILL.md", skill);
  tmp_.write("lib/nested/three.md", plannedSkillText("three", "Loose file."));
  tmp_.mkdir("empty");
  tmp_.write("notes.txt", "plain text\n");
  ::chmod(tmp_.path("notes.txt").c_str(), 0644);

  // err is matched as a prefix of the message, so the "open <path>" row holds whatever the file
  // error appends after it.
  struct Case {
    std::string what, source, kind, mode;
    std::vector<std::string> actions;
    std::string err;
  } cases[] = {
      {"MCP before skills",
       "both",
       "auto",
       "",
       {"install_mcp_server alpha", "install_mcp_server zeta", "copy_skill both"},
       ""},
      {"a folder of skills registers its roots",
       "lib",
       "auto",
       "",
       {"register_skill_root ", "register_skill_root "},
       ""},
      {"a folder of skills copied one by one",
       "lib",
       "auto",
       "copy",
       {"copy_skill one", "copy_skill three", "copy_skill two"},
       ""},
      {"one loose file registers its folder",
       "lib/nested/three.md",
       "skill",
       "register",
       {"register_skill_root "},
       ""},
      {"a SKILL.md stands for its folder",
       "lib/one/SKILL.md",
       "skill",
       "copy",
       {"copy_skill one"},
       ""},
      {"a skill folder linked", "lib/one", "skill", "link", {"link_skill one"}, ""},
      {"a scoped package", "@scope/server", "auto", "", {"install_mcp_server scope-server"}, ""},
      {"a scoped package as a skill",
       "@scope/server",
       "skill",
       "",
       {},
       "install_source: source is not readable: source \"@scope/server\" is not a readable local "
       "path, URL, or supported package name"},
      {"kind mcp on a folder without manifest",
       "empty",
       "mcp",
       "",
       {},
       "open " + tmp_.path("empty/.mcp.json")},
      {"a text file",
       "notes.txt",
       "auto",
       "",
       {},
       "install_source: no installable manifest: no installable MCP server or skill found at " +
           tmp_.path("notes.txt")},
  };
  // Rows with an error must also produce no actions. Rows without one compare the action list in
  // order: servers alpha before zeta, then the skill; copies sorted by name.
  for (const auto& c : cases) {
    planResult r = plan(c.source, c.kind, c.mode);
    if (!c.err.empty()) {
      EXPECT_TRUE(r.err.message().starts_with(c.err)) << c.what << ": " << r.err.message();
      EXPECT_TRUE(r.actions.empty()) << c.what;
      continue;
    }
    ASSERT_FALSE(r.err) << c.what << ": " << r.err.message();
    EXPECT_EQ(actionsOf(r), c.actions) << c.what;
  }

  // The register actions name their roots and skills.
  planResult lib = plan("lib");
  ASSERT_EQ(lib.actions.size(), 2u);
  EXPECT_EQ(lib.actions[0].Source, tmp_.path("lib"));
  EXPECT_EQ(lib.actions[0].Skills, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(lib.actions[1].Source, tmp_.path("lib/nested"));
  EXPECT_EQ(lib.actions[1].Skills, std::vector<std::string>{"three"});
  planResult loose = plan("lib/nested/three.md", "skill", "register");
  EXPECT_EQ(loose.actions[0].Source, tmp_.path("lib/nested"));
  // A SKILL.md path stands for its folder: the copy is of a directory, sourced at lib/one.
  planResult folder = plan("lib/one/SKILL.md", "skill", "copy");
  EXPECT_TRUE(folder.actions[0].skill.IsDir);
  EXPECT_EQ(folder.actions[0].Source, tmp_.path("lib/one"));
  // The package runs through npx.
  planResult pkg = plan("@scope/server");
  EXPECT_EQ(pkg.actions[0].Command, "npx");
  EXPECT_EQ(pkg.actions[0].Args, (std::vector<std::string>{"-y", "@scope/server"}));
  // The text file carries the skill planner's refusal as a warning.
  planResult text = plan("notes.txt");
  EXPECT_EQ(text.warnings, std::vector<std::string>{
                               "install_source: kind does not match source: not a markdown skill "
                               "file: " +
                               tmp_.path("notes.txt")});
}

}  // namespace
}  // namespace tarnwick::installsource
