/*
 * Drives the skill Store over a temporary tree that holds a project folder and a home folder. The
 * tests cover root precedence, overriding and disabling names, walk depth, reference folding, file
 * naming, front-matter parsing, links and project trust, the root list, and warnings. storeCases
 * is a table: each row writes files, creates symlinks, and may adjust StoreOptions before New
 * builds the store its check inspects. Other tests cover depth clamping, stores without a project,
 * skill creation, and warning lines written during concurrent List calls.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "skill/skill.h"
#include "support/temp_tree.h"

namespace tarnwick::skill {
namespace {

using tarnwick::testing::TempTree;

// Builds a skill file with front matter. An empty description leaves the key out entirely, and
// extra is pasted into the front matter as it is.
std::string skillText(std::string_view description, std::string_view extra = "",
                      std::string_view body = "Do the thing.") {
  std::string out = "---\n";
  if (!description.empty()) out += "description: " + std::string(description) + "\n";
  out += extra;
  out += "---\n\n";
  out += body;
  out += "\n";
  return out;
}

std::vector<std::string> names(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const Skill& s : skills) out.push_back(s.Name);
  return out;
}

// This goes through List, unlike Read, so it shows whether a name appears in the listing.
bool listed(const Store& st, std::string_view name) {
  auto all = names(st.List());
  return std::find(all.begin(), all.end(), name) != all.end();
}

// One store over a temporary project ("proj") and home ("home"), warnings collected.
struct Fixture {
  TempTree tree;
  // The mutex guards warnings, because Stderr can be called from several walks at once, as in the
  // concurrent test.
  std::mutex mu;
  std::string warnings;

  StoreOptions options() {
    StoreOptions o;
    o.HomeDir = tree.path("home");
    o.ProjectRoot = tree.path("proj");
    // Each call appends one line as it is received. The concurrent test relies on this to see
    // whether the lines stay whole.
    o.Stderr = [this](std::string_view line) {
      std::lock_guard lock(mu);
      warnings += line;
    };
    return o;
  }
  void link(const std::string& rel, const std::string& target) {
    // symlink does not create missing folders, so the parents are made first. A relative target is
    // resolved from the link's own folder.
    std::filesystem::create_directories(std::filesystem::path(tree.path(rel)).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), tree.path(rel).c_str()), 0) << rel;
  }
};

struct StoreCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> links;  // path -> link target
  // tweak may be null. check is always called, with the built store and the fixture.
  std::function<void(StoreOptions&, const TempTree&)> tweak;
  std::function<void(const Store&, Fixture&)> check;
};

// This is the first project root, the folder most cases write their skills into.
const std::string kSkills = "proj/.tarnwick/skills/";

// Skills of the project and of the user that are links to files and folders outside.
std::vector<std::pair<std::string, std::string>> leakFiles() {
  // Only ref.md is plain text, and it stands in the way a reference file would.
  return {{"outside/leak/SKILL.md", skillText("outside")},
          {"outside/flat.md", skillText("outside flat")},
          {"outside/ref.md", "secret ref"},
          {kSkills + "in/SKILL.md", skillText("inside", "", "body")},
          {"proj/notes/kept.md", skillText("kept inside")}};
}

std::vector<std::pair<std::string, std::string>> leakLinks() {
  // The targets are relative to the folders the links live in. Three ".." steps from the project
  // skills folder reach the tree top, where outside sits. Only kept.md points back inside the
  // project.
  return {{kSkills + "leak", "../../../outside/leak"},
          {kSkills + "flat.md", "../../../outside/flat.md"},
          {kSkills + "in/references/ref.md", "../../../../../outside/ref.md"},
          {kSkills + "kept.md", "../../notes/kept.md"},
          {"home/.tarnwick/skills/mine.md", "../../../outside/flat.md"}};
}

std::vector<StoreCase> storeCases() {
  return {
      {"tarnwick beats claude and the project beats home",
       {{kSkills + "a/SKILL.md", skillText("from tarnwick")},
        {"proj/.claude/skills/a/SKILL.md", skillText("from claude")},
        {"home/.tarnwick/skills/b.md", skillText("from home")},
        {"proj/.agents/skills/b.md", skillText("from project")}},
       {},
       nullptr,
       [](const Store& st, Fixture& f) {
         // Within the project, the .tarnwick folder wins over .claude for "a". Scope and Path come
         // from the file that won.
         auto a = st.Read("a");
         ASSERT_TRUE(a);
         EXPECT_EQ(a->Description, "from tarnwick");
         EXPECT_EQ(a->Scope, "project");
         EXPECT_EQ(a->Path, f.tree.path(kSkills + "a/SKILL.md"));
         auto b = st.Read("b");
         ASSERT_TRUE(b);
         // For "b", the project's .agents folder wins over the home .tarnwick folder, so project
         // scope outranks the folder name.
         EXPECT_EQ(b->Description, "from project");
       }},
      {"a file skill overrides the built-in of its name",
       {{kSkills + "review.md", skillText("mine")}},
       {},
       nullptr,
       [](const Store& st, Fixture& f) {
         // A file named review.md replaces the built-in review. It takes its run mode from the
         // file, so it becomes inline instead of a subagent.
         auto r = st.Read("review");
         ASSERT_TRUE(r);
         EXPECT_EQ(r->Path, f.tree.path(kSkills + "review.md"));
         EXPECT_EQ(r->RunAs, "inline");
         auto all = names(st.List());
         EXPECT_EQ(std::count(all.begin(), all.end(), "review"), 1);
         EXPECT_TRUE(st.Read("explore")) << "other built-ins stay";
       }},
      {"the disabled name Review hides the file skill and the built-in",
       {{kSkills + "review.md", skillText("mine")}},
       {},
       [](StoreOptions& o, const TempTree&) {
         // " Review " is trimmed and matched regardless of case. An invalid entry is ignored
         // without raising an error.
         o.DisabledNames = {" Review ", "not valid!"};
       },
       [](const Store& st, Fixture&) {
         EXPECT_FALSE(listed(st, "review"));
         EXPECT_FALSE(st.Read("review"));
         // Disabling is an exact name match, so security-review is not hidden.
         EXPECT_TRUE(listed(st, "security-review"));
       }},
      {"Foo and foo are both listed and FOO finds neither",
       {{kSkills + "Foo.md", skillText("upper")},
        {"home/.claude/skills/foo.md", skillText("lower")}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         // The listing is sorted by bytes. 'F' (0x46) sorts before 'f' (0x66).
         auto all = names(st.List());
         EXPECT_LT(std::find(all.begin(), all.end(), "Foo"),
                   std::find(all.begin(), all.end(), "foo"))
             << "byte order puts upper case first";
         EXPECT_TRUE(listed(st, "foo"));
         // Read matches case-sensitively, so "FOO" finds neither Foo nor foo.
         EXPECT_FALSE(st.Read("FOO"));
         EXPECT_EQ(st.Read("foo")->Description, "lower");
       }},
      {"a depth-2 skill needs a description",
       {{kSkills + "tools/lint/SKILL.md", skillText("lints")},
        {kSkills + "tools/bare/SKILL.md", skillText("")},
        {kSkills + "top/SKILL.md", skillText("")}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         // A skill at depth 2, inside a group folder, without a description is skipped. At depth
         // 1, a skill loads even with no description.
         EXPECT_TRUE(st.Read("lint"));
         EXPECT_FALSE(st.Read("bare"));
         EXPECT_TRUE(st.Read("top")) << "depth 1 needs no description";
       }},
      {"max depth 1 does not look into group folders",
       {{kSkills + "tools/lint/SKILL.md", skillText("lints")}},
       {},
       [](StoreOptions& o, const TempTree&) { o.MaxDepth = 1; },
       [](const Store& st, Fixture&) { EXPECT_FALSE(st.Read("lint")); }},
      {"references fold in name order; empty files and subfolders add nothing",
       {{kSkills + "r/SKILL.md", skillText("refs", "", "Body")},
        {kSkills + "r/references/b.md", "B text\n"},
        {kSkills + "r/references/a.md", "\n A text \n"},
        {kSkills + "r/references/c.md", "  \n"},
        {kSkills + "r/references/notes.txt", "not markdown"},
        {kSkills + "r/references/sub/d.md", "D text"}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         // Only .md files directly inside references are used, in name order. Each is trimmed and
         // added under a "## Reference: <stem>" heading, and a file that is only blanks adds
         // nothing.
         EXPECT_EQ(st.Read("r")->Body,
                   "Body\n\n## Reference: a\n\nA text\n\n## Reference: b\n\nB text");
       }},
      {"notes.MD is a skill; .hidden.md and names with blanks are not",
       {{kSkills + "notes.MD", skillText("n")},
        {kSkills + ".hidden.md", skillText("h")},
        {kSkills + "has blank.md", skillText("b")}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         auto n = st.Read("notes");
         ASSERT_TRUE(n);
         // The extension is matched regardless of case, but the path keeps the case of the real
         // file name.
         EXPECT_EQ(n->Path, st.Roots()[0].Dir + "/notes.MD");
         auto all = st.List();
         // Exactly one project-scope skill exists, so the hidden file and the file with a blank in
         // its name were both skipped.
         EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                 [](const Skill& s) { return s.Scope == "project"; }),
                   1);
       }},
      {"skipped folder names are never walked; scripts-helper is",
       {{kSkills + "node_modules/n1/SKILL.md", skillText("d")},
        {kSkills + "assets/n2/SKILL.md", skillText("d")},
        {kSkills + "Scripts/n3/SKILL.md", skillText("d")},
        {kSkills + "references/n4/SKILL.md", skillText("d")},
        {kSkills + ".git/n5/SKILL.md", skillText("d")},
        {kSkills + "scripts-helper/n6/SKILL.md", skillText("d")}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         // Skipped folder names match the whole name, regardless of case, as the Scripts folder
         // shows. scripts-helper does not match and is walked.
         for (std::string n : {"n1", "n2", "n3", "n4", "n5"}) EXPECT_FALSE(st.Read(n)) << n;
         EXPECT_TRUE(st.Read("n6"));
       }},
      {"run-as rules",
       {{kSkills + "a.md", skillText("d", "runAs: Subagent\n")},
        {kSkills + "b.md", skillText("d", "context: Fork\n")},
        {kSkills + "c.md", skillText("d", "agent: anything\n")},
        {kSkills + "d.md", skillText("d", "RUNAS: subagent\nmodel:  m1 \neffort: high\n")},
        {kSkills + "e.md", skillText("d", "agent:   \n")}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         // a stays inline: the value Subagent does not select subagent, even though the key RUNAS
         // in capitals does in d. context: Fork and any non-blank agent value select subagent. A
         // blank agent value does not. model is trimmed.
         EXPECT_EQ(st.Read("a")->RunAs, "inline");
         EXPECT_EQ(st.Read("b")->RunAs, "subagent");
         EXPECT_EQ(st.Read("c")->RunAs, "subagent");
         EXPECT_EQ(st.Read("d")->RunAs, "subagent");
         EXPECT_EQ(st.Read("d")->Model, "m1");
         EXPECT_EQ(st.Read("d")->Effort, "high");
         EXPECT_EQ(st.Read("e")->RunAs, "inline");
       }},
      {"allowed-tools drops empty items, inline and as a list",
       {{kSkills + "a.md", skillText("d", "allowed-tools: read_file, , grep\n")},
        {kSkills + "b.md", skillText("d", "allowed-tools:\n  - ls\n  - 'glob'\n")},
        {kSkills + "c.md", skillText("d", "name: not valid!\n")}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         // Empty items in the comma list are dropped, and quotes are removed from the YAML list
         // items.
         EXPECT_EQ(st.Read("a")->AllowedTools, (std::vector<std::string>{"read_file", "grep"}));
         EXPECT_EQ(st.Read("b")->AllowedTools, (std::vector<std::string>{"ls", "glob"}));
         EXPECT_TRUE(st.Read("c")) << "an invalid name key falls back to the file name";
       }},
      {"a link loop ends the walk and a dangling link is skipped",
       {{kSkills + "group/inner/SKILL.md", skillText("inner one")}},
       {{kSkills + "group/loop", ".."},
        {kSkills + "dangle.md", "missing.md"},
        {kSkills + "linked", "group/inner"}},
       nullptr,
       [](const Store& st, Fixture&) {
         auto all = names(st.List());
         // The loop back to the parent folder does not make inner appear a second time.
         EXPECT_EQ(std::count(all.begin(), all.end(), "inner"), 1);
         // A link to a folder that holds a SKILL.md loads under the link's own name. A dangling
         // link is passed over.
         EXPECT_TRUE(st.Read("linked")) << "a link to a skill folder is a skill";
         EXPECT_FALSE(st.Read("dangle"));
       }},
      {"an untrusted project's skills do not lead out of its tree", leakFiles(), leakLinks(),
       nullptr,
       [](const Store& st, Fixture&) {
         // Without trust, a project skill whose link resolves outside the project tree is not
         // loaded, whether the link points to a folder, a file, or a reference file.
         EXPECT_FALSE(st.Read("leak")) << "a folder linked outside";
         EXPECT_FALSE(st.Read("flat")) << "a file linked outside";
         ASSERT_TRUE(st.Read("in"));
         EXPECT_EQ(st.Read("in")->Body, "body") << "a reference linked outside is left out";
         EXPECT_TRUE(st.Read("kept")) << "a link inside the project";
         // The home link points outside too, but the check applies only to the project's roots.
         EXPECT_TRUE(st.Read("mine")) << "the user's own skills are not the project's";
       }},
      {"a trusted project's skills may lead anywhere", leakFiles(), leakLinks(),
       [](StoreOptions& o, const TempTree&) { o.TrustedProject = true; },
       [](const Store& st, Fixture&) {
         // With TrustedProject set, the same links load, and the outside reference is folded into
         // the body.
         ASSERT_TRUE(st.Read("leak"));
         EXPECT_EQ(st.Read("leak")->Description, "outside");
         EXPECT_TRUE(st.Read("flat"));
         EXPECT_EQ(st.Read("in")->Body, "body\n\n## Reference: ref\n\nsecret ref");
       }},
      {"excluded roots are dropped and the rest renumbered",
       {},
       {},
       [](StoreOptions& o, const TempTree& t) {
         // The blank entry is dropped and the duplicate c1 appears once. c1 is relative and is
         // then removed by the c1 exclusion.
         o.CustomPaths = {"c1", "  ", t.path("c2"), "c1"};
         // An exclusion still matches with a trailing slash, and "~" expands to HomeDir.
         o.ExcludedPaths = {t.path("proj/.agents/skills/"), "c1", "~/.claude/skills"};
       },
       [](const Store& st, Fixture& f) {
         // These seven roots remain from the usual four project roots, the custom roots and four
         // home roots. Their indexes are renumbered 0 to 6 with no gaps, and every status is
         // missing because none of these folders exists.
         std::vector<Root> want = {
             {f.tree.path("proj/.tarnwick/skills"), "project", 0, "missing"},
             {f.tree.path("proj/.agent/skills"), "project", 1, "missing"},
             {f.tree.path("proj/.claude/skills"), "project", 2, "missing"},
             {f.tree.path("c2"), "custom", 3, "missing"},
             {f.tree.path("home/.tarnwick/skills"), "global", 4, "missing"},
             {f.tree.path("home/.agents/skills"), "global", 5, "missing"},
             {f.tree.path("home/.agent/skills"), "global", 6, "missing"},
         };
         EXPECT_EQ(st.Roots(), want);
       }},
      {"root statuses",
       {{"c-file", "x"}},
       {},
       [](StoreOptions& o, const TempTree& t) {
         o.CustomPaths = {t.path("c-file"), t.mkdir("c-dir")};
       },
       [](const Store& st, Fixture&) {
         auto roots = st.Roots();
         // With no exclusions there are four project roots, so the two custom roots are at indexes
         // 4 and 5. A file gives not-directory, and an existing folder gives ok.
         EXPECT_EQ(roots[4].Status, "not-directory");
         EXPECT_EQ(roots[5].Status, "ok");
       }},
      {"CRLF and a byte-order mark parse like the LF twin",
       {{kSkills + "lf.md", skillText("twin", "allowed-tools: a, b\nmodel: m\n", "line 1\nline 2")},
        {kSkills + "crlf.md",
         "\xEF\xBB\xBF---\r\ndescription: twin\r\nallowed-tools: a, b\r\nmodel: m\r\n---\r\n\r\n"
         "line 1\r\nline 2\r\n"}},
       {},
       nullptr,
       [](const Store& st, Fixture&) {
         Skill lf = *st.Read("lf");
         Skill crlf = *st.Read("crlf");
         // The byte-order mark and the CRLF endings are stripped. The two skills then compare
         // equal once the name and path, which differ only because of the file names, are copied
         // across.
         crlf.Name = lf.Name;
         crlf.Path = lf.Path;
         EXPECT_EQ(crlf, lf);
       }},
      {"a missing description warns with the exact text",
       {{kSkills + "quiet.md", "no front matter at all\n"}},
       {},
       nullptr,
       [](const Store& st, Fixture& f) {
         ASSERT_TRUE(st.Read("quiet"));
         // A file with no front matter still loads. It produces a single warning line that names
         // the skill and its full path.
         EXPECT_EQ(f.warnings, "warning: skill \"quiet\" at " + f.tree.path(kSkills + "quiet.md") +
                                   " has no description: — it will load but won't appear in the "
                                   "skills index\n");
       }},
  };
}

TEST(SkillStore, EdgeCases) {
  // Each case gets a fresh fixture. Its files are written before the links, because some links
  // point at those files, and the options are adjusted before New reads them.
  for (const StoreCase& c : storeCases()) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [path, text] : c.files) f.tree.write(path, text);
    for (const auto& [path, target] : c.links) f.link(path, target);
    StoreOptions o = f.options();
    if (c.tweak) c.tweak(o, f.tree);
    auto st = New(o);
    c.check(*st, f);
  }
}

TEST(SkillStore, DepthNormalisationAndNoProjectRoot) {
  for (auto [in, want] : std::vector<std::pair<int, int>>{{0, 3}, {9, 5}, {-2, 1}, {4, 4}}) {
    // For example, 0 becomes the default 3, 9 is clamped to 5, -2 is raised to 1, and 4 is kept as
    // is.
    EXPECT_EQ(New(StoreOptions{.HomeDir = "/h", .MaxDepth = in})->MaxDepth(), want) << in;
  }
  TempTree t;
  auto st = New(StoreOptions{.HomeDir = t.path("home")});
  // Without a ProjectRoot there is no project scope, and the first root is a home root.
  EXPECT_FALSE(st->HasProjectScope());
  EXPECT_EQ(st->Roots().front().Scope, "global");
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  auto rel = New(StoreOptions{.HomeDir = t.path("home"), .CustomPaths = {"rel/./skills", "~"}});
  // A relative custom path is resolved against the working directory and the "." segment is
  // removed. A bare "~" becomes HomeDir.
  EXPECT_EQ(rel->Roots()[0], (Root{std::string(cwd) + "/rel/skills", "custom", 0, "missing"}));
  EXPECT_EQ(rel->Roots()[1].Dir, t.path("home"));
  // Asking for project scope with no project root fails with this exact message.
  EXPECT_EQ(st->Create("x", "project").error().message(),
            "project scope requires a workspace — run from a project directory, or use global "
            "scope");
}

TEST(SkillStore, CreateWithContentConflictsAndStub) {
  Fixture f;
  auto st = New(f.options());
  std::string flat = f.tree.write("home/.tarnwick/skills/x.md", skillText("flat"));
  // An existing flat x.md in the home root blocks the name x. The failed call creates no x folder.
  EXPECT_EQ(st->CreateWithContent("x", "global", "text").error().message(),
            "skill \"x\" already exists at " + flat);
  EXPECT_FALSE(TempTree::exists(f.tree.path("home/.tarnwick/skills/x"))) << "nothing created";

  // New skills are written as <root>/<name>/SKILL.md inside the first project root.
  auto made = st->CreateWithContent("y", "project", "content\n");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, f.tree.path("proj/.tarnwick/skills/y/SKILL.md"));
  EXPECT_EQ(TempTree::read(*made), "content\n");
  EXPECT_EQ(st->CreateWithContent("y", "project", "again").error().message(),
            "skill \"y\" already exists at " + *made);
  // A second store creating y at global scope succeeds, so the check looks only at the target
  // root.
  EXPECT_TRUE(New(f.options())->CreateWithContent("y", "global", "elsewhere"))
      << "a skill in another root does not block";

  // A name that starts with '-' is rejected before anything is written.
  EXPECT_EQ(st->CreateWithContent("-bad", "project", "t").error().message(),
            "invalid skill name \"-bad\" — use letters, digits, '_', '-', '.'");

  // Create writes stubBody's text, which reads back with the placeholder description and a heading
  // built from the name.
  auto stub = st->Create("fresh", "project");
  ASSERT_TRUE(stub);
  EXPECT_EQ(TempTree::read(*stub), stubBody("fresh"));
  auto back = st->Read("fresh");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Description, "One-liner — what does this skill do?");
  EXPECT_TRUE(back->Body.starts_with("# fresh\n\nReplace this body")) << back->Body;
  EXPECT_TRUE(
      TempTree::read(*stub).ends_with("`allowed-tools: read_file, grep` to scope a "
                                      "subagent's tools.\n"));
}

// Each of the 20 files lacks a description, so every walk warns once per file.
TEST(SkillStore, ConcurrentWalksWriteWholeWarningLines) {
  Fixture f;
  for (int i = 0; i < 20; ++i) f.tree.write(kSkills + "s" + std::to_string(i) + ".md", "body\n");
  auto st = New(f.options());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { st->List(); });
  // Clearing the vector joins every thread before the warnings are read.
  threads.clear();
  std::string_view w = f.warnings;
  int lines = 0;
  while (!w.empty()) {
    size_t nl = w.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    EXPECT_TRUE(w.starts_with("warning: skill \"s")) << w.substr(0, nl);
    EXPECT_TRUE(w.substr(0, nl).ends_with("skills index"));
    w.remove_prefix(nl + 1);
    ++lines;
  }
  // 4 walks times 20 files gives 80 lines, and each line must have arrived whole.
  EXPECT_EQ(lines, 80);
}

}  // namespace
}  // namespace tarnwick::skill
