// Skill entries with real folders: parsing and reading skill files, the folder scan and
// its limits, the copy, link and register actions with their risk, install paths and
// conflicts, the size-limited folder copy, new files, and verification through the store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "install_test_util.h"
#include "installsource/install_source.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::installsource {
namespace {

using Strings = std::vector<std::string>;
using tarnwick::testing::TempTree;
using testutil::toolAt;

// Exercises the skill side of install_source on real temporary trees made with TempTree. skillText
// builds a front-matter document and leaves out the name or description line when that argument is
// empty. Text goes through parseSkillContent and readSkillFile, folders through scanSkillRoot, and
// candidates through the tool's action and path helpers. copyDir and writeNewFile are checked to
// refuse overwriting. verifySkill is checked to find installed skills through the store and
// configured paths, with XDG_CONFIG_HOME and HOME set because the config lookup reads the
// environment.
std::string skillText(std::string_view name, std::string_view description = "Does things.",
                      std::string_view body = "Steps.") {
  std::string s = "---\n";
  if (!name.empty()) s += "name: " + std::string(name) + "\n";
  if (!description.empty()) s += "description: " + std::string(description) + "\n";
  return s + "---\n" + std::string(body) + "\n";
}

// Builds a request with only Scope set, which is all the action helpers below are given.
request scoped(std::string scope) {
  request r;
  r.Scope = std::move(scope);
  return r;
}

// Keeps the scan order, so comparing against an expected list also checks sorting.
std::vector<std::string> names(const std::vector<skillCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.Name);
  return out;
}

// Each row parses text with a fallback name and a strict flag against the fixed path /src/S.md.
// Error rows expect the manifest-invalid prefix plus a message naming the skill and that path.
// Names may be 64 characters but not 65 and may not contain a blank, even when not strict. Strict
// mode needs a description and a non-blank body. Without front matter, a non-strict parse takes
// the trimmed fallback as the name. The last row joins list items under description with ", " and
// squeezes runs of blanks, giving "one two, three".
TEST(SkillContent, ParseCases) {
  const std::string plain = skillText("pdf", "Reads PDFs.", "Use pdftotext.");
  const struct {
    std::string name, text, fallback;
    bool strict;
    std::string wantName, wantDescription, err;
  } cases[] = {
      {"plain", plain, "fb", true, "pdf", "Reads PDFs.", ""},
      {"CRLF and BOM parse like the plain file",
       "\xEF\xBB\xBF---\r\nname: pdf\r\ndescription: Reads PDFs.\r\n---\r\nUse pdftotext.\r\n",
       "fb", true, "pdf", "Reads PDFs.", ""},
      {"name with a blank, even not strict and without description",
       "---\nname: my skill\n---\nbody\n", "fb", false, "", "",
       "skill \"my skill\" at /src/S.md has an invalid name"},
      {"64 characters pass", skillText(std::string(64, 'a')), "fb", true, std::string(64, 'a'),
       "Does things.", ""},
      {"65 characters fail", skillText(std::string(65, 'a')), "fb", true, "", "",
       "skill \"" + std::string(65, 'a') + "\" at /src/S.md has an invalid name"},
      {"strict needs a description", skillText("x", ""), "fb", true, "", "",
       "skill \"x\" at /src/S.md is missing description frontmatter"},
      {"strict needs a body", skillText("x", "d", "  "), "fb", true, "", "",
       "skill \"x\" at /src/S.md has an empty body"},
      {"not strict: no front matter, named after the fallback", "Just text.\n", " notes ", false,
       "notes", "", ""},
      {"strict: no front matter", "Just text.\n", "notes", true, "", "",
       "skill \"notes\" at /src/S.md is missing description frontmatter"},
      {"description over several lines and runs of blanks",
       "---\nname: x\ndescription:\n  - one   two\n  - three\n---\nbody\n", "fb", true, "x",
       "one two, three", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSkillContent(c.text, c.fallback, "/src/S.md", c.strict);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "install_source: manifest did not validate: " + c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Name, c.wantName);
    EXPECT_EQ(got->Description, c.wantDescription);
    EXPECT_EQ(got->SourcePath, "/src/S.md");
    EXPECT_EQ(got->RootPath, "");
    EXPECT_FALSE(got->IsDir);
    // Content drops carriage returns and the leading bytes that the CRLF row adds, whatever the
    // input.
    EXPECT_EQ(got->Content.find('\r'), std::string::npos);
    EXPECT_FALSE(got->Content.starts_with("\xEF\xBB\xBF"));
  }
  // With those removed, the CRLF row's Content equals the plain file exactly, so normalising
  // changes nothing else.
  auto crlf = parseSkillContent(
      "\xEF\xBB\xBF---\r\nname: pdf\r\ndescription: Reads PDFs.\r\n---\r\nUse pdftotext.\r\n", "",
      "/s", true);
  ASSERT_TRUE(crlf);
  EXPECT_EQ(crlf->Content, plain);
}

// readSkillFile records the given path as SourcePath. A missing file reports kNotExist, and a FIFO
// fails at once instead of blocking.
TEST(SkillContent, ReadFile) {
  TempTree t;
  std::string p = t.write("a/notes.md", skillText("notes"));
  auto c = readSkillFile(p, "fb", true);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->SourcePath, p);
  auto missing = readSkillFile(t.path("none.md"), "fb", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrorKind::kNotExist));
  // mkfifo returns 0 on success, and the test relies on the FIFO existing.
  ASSERT_EQ(::mkfifo(t.path("fifo.md").c_str(), 0644), 0);
  EXPECT_FALSE(readSkillFile(t.path("fifo.md"), "fb", true));  // at once, not a hang
  // Refused whole past the download limit, never cut.
  std::string body(kMaxFetchBytes - skillText("big", "d", "").size(), 'b');
  // The body length makes the whole file exactly kMaxFetchBytes, so it passes. The next file adds
  // one "b" and is refused, and the message shows the limit as 2097152 bytes.
  std::string atLimit = t.write("big.md", skillText("big", "d", body));
  ASSERT_EQ(std::filesystem::file_size(atLimit), kMaxFetchBytes);
  EXPECT_TRUE(readSkillFile(atLimit, "fb", true));
  std::string over = t.write("bigger.md", skillText("big", "d", body + "b"));
  auto refused = readSkillFile(over, "fb", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "read " + over + ": file exceeds 2097152 bytes");
}

// Each row builds a tree and compares the candidate names scanSkillRoot returns, in order.
TEST(SkillScan, Cases) {
  const struct {
    std::string name;
    std::function<void(const TempTree&)> build;
    bool strict;
    Strings want;
    std::string err;
  } cases[] = {
      {"SKILL.md at the top is passed over",
       [](const TempTree& t) {
         // A SKILL.md directly in the scanned root is not a candidate. Only the one in the pdf
         // folder is.
         t.write("SKILL.md", skillText("top"));
         t.write("pdf/SKILL.md", skillText("pdf"));
       },
       true,
       {"pdf"},
       ""},
      {"depth 3 found, depth 4 not entered, .git never",
       [](const TempTree& t) {
         // Folders down to depth 3 are entered: a/b/deep3 and a/b/c (holding loose.md) are,
         // a/b/c/deep4 is not. .git is skipped whatever its letter case.
         t.write("a/b/deep3/SKILL.md", skillText("deep3"));
         t.write("a/b/c/deep4/SKILL.md", skillText("deep4"));
         t.write("a/b/c/loose.md", skillText("loose3"));
         t.write(".git/hooks/SKILL.md", skillText("ingit"));
         t.write("x/.GIT/SKILL.md", skillText("ingit2"));
       },
       true,
       {"deep3", "loose3"},
       ""},
      {"references folder with a valid skill file gives two candidates",
       [](const TempTree& t) {
         // A skill folder still yields markdown inside it: forms.md with valid front matter
         // becomes a second candidate. In strict mode notes.md, which has no front matter, is
         // dropped without an error.
         t.write("pdf/SKILL.md", skillText("pdf"));
         t.write("pdf/references/forms.md", skillText("forms"));
         t.write("pdf/references/notes.md", "no front matter\n");
       },
       true,
       {"forms", "pdf"},
       ""},
      {"not strict takes plain markdown, named after the file",
       [](const TempTree& t) {
         // Non-strict mode accepts notes.md named after its file stem. Files that are not
         // markdown, such as readme.txt, are ignored.
         t.write("pdf/SKILL.md", skillText("pdf"));
         t.write("pdf/references/notes.md", "no front matter\n");
         t.write("readme.txt", "x");
       },
       false,
       {"notes", "pdf"},
       ""},
      {"fallback name is the folder's",
       [](const TempTree& t) { t.write("Unnamed/SKILL.md", skillText("", "d")); },
       true,
       {"Unnamed"},
       ""},
      {"sorted by name",
       [](const TempTree& t) {
         // Sorting is by skill name, not folder: alpha lives in z/ yet comes first.
         t.write("z/SKILL.md", skillText("alpha"));
         t.write("a/SKILL.md", skillText("beta"));
       },
       true,
       {"alpha", "beta"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    c.build(t);
    auto got = scanSkillRoot(t.root(), c.strict);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(*got), c.want);
  }
}

// A loose file has IsDir false, its own path as SourcePath and its folder as RootPath. A folder
// skill has the folder, not SKILL.md, as SourcePath and the folder's parent as RootPath.
TEST(SkillScan, CandidateFields) {
  TempTree t;
  t.write("group/pdf/SKILL.md", skillText("pdf"));
  t.write("group/loose.md", skillText("loose"));
  ::symlink(t.path("group/loose.md").c_str(), t.path("group/link.md").c_str());
  auto got = scanSkillRoot(t.root(), true);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);  // the link is passed over
  // "loose" sorts before "pdf", which fixes the index of each.
  const skillCandidate& loose = (*got)[0];
  EXPECT_EQ(loose.Name, "loose");
  EXPECT_FALSE(loose.IsDir);
  EXPECT_EQ(loose.SourcePath, t.path("group/loose.md"));
  EXPECT_EQ(loose.RootPath, t.path("group"));
  const skillCandidate& pdf = (*got)[1];
  EXPECT_TRUE(pdf.IsDir);
  EXPECT_EQ(pdf.SourcePath, t.path("group/pdf"));
  EXPECT_EQ(pdf.RootPath, t.path("group"));
}

TEST(SkillScan, TwoHundredCandidates) {
  // 200 skill files and then one more file of any kind fail; a 200th that is last passes.
  TempTree t;
  // Zero-padded names keep s000 to s199 in name order.
  for (int i = 0; i < 200; ++i)
    t.write(fmt::format("s{:03}.md", i), skillText(fmt::format("s{:03}", i)));
  auto ok = scanSkillRoot(t.root(), true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 200u);
  // Once 200 candidates exist, one more regular file of any type breaks the limit, even a .txt
  // that could never be a candidate.
  t.write("zzz.txt", "any file");
  auto over = scanSkillRoot(t.root(), true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "install_source: manifest did not validate: too many skills under " + t.root() +
                "; limit is 200");
  // Folders alone after the 200th do not count.
  std::filesystem::remove(t.path("zzz.txt"));
  // An empty folder after the 200th is not counted, so the scan passes again.
  t.mkdir("zzz-empty");
  EXPECT_TRUE(scanSkillRoot(t.root(), true));
}

// pathDepth counts components after cleaning. Empty and "." give 0, and doubled slashes, "." and a
// trailing slash add nothing ("a//b/./c/" is 3). ".." cancels the component before it ("a/../b" is
// 1).
TEST(PathDepth, Table) {
  const std::pair<std::string, int> cases[] = {
      {"", 0}, {".", 0}, {"a", 1}, {"a/b", 2}, {"a//b/./c/", 3}, {"a/../b", 1},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pathDepth(in), want) << in;
}

// The braces give name, description, source path, root path, IsDir and content. Copying a single
// file is low risk, while copying a folder or making any link is medium. A link to an absolute
// path outside both project and home is high and carries a second reason.
TEST(SkillActions, RiskOutcomes) {
  TempTree t;
  auto tool = toolAt(t.path("proj"), t.path("home"));
  skillCandidate file{"pdf", "d", t.path("proj/src/pdf.md"), t.path("proj/src"), false, "x"};
  skillCandidate dir{"pdf", "d", t.path("proj/src/pdf"), t.path("proj/src"), true, ""};
  skillCandidate relative = file;
  relative.SourcePath = "src/pdf.md";
  skillCandidate outside = file;
  outside.SourcePath = "/elsewhere/pdf";
  const struct {
    std::string name, mode;
    skillCandidate c;
    std::string level;
    Strings reasons;
  } cases[] = {
      {"copied file", "copy", file, "low", {}},
      {"copied folder", "copy", dir, "medium", {"copy of a directory"}},
      {"relative link", "link", relative, "medium", {"symlink to a foreign path"}},
      {"link inside the project", "link", dir, "medium", {"symlink to a foreign path"}},
      {"link outside project and home",
       "link",
       outside,
       "high",
       {"symlink to a foreign path",
        "link target is an absolute path outside the project or home root"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    action a = tool.skillAction(c.mode, scoped("project"), c.c);
    EXPECT_EQ(a.RiskLevel, c.level);
    EXPECT_EQ(a.RiskReasons, c.reasons);
    EXPECT_EQ(a.Action, c.mode == "link" ? "link_skill" : "copy_skill");
    EXPECT_EQ(a.Mode, c.mode);
  }
  // In the full JSON of a project copy, target and canonicalPath are both pdf/SKILL.md under
  // proj/.tarnwick/skills, and configPath is proj/tarnwick.toml. Empty keys such as riskReasons
  // are left out.
  action a = tool.skillAction("copy", scoped("project"), file);
  EXPECT_EQ(actionJSON(a),
            R"({"kind":"skill","action":"copy_skill","status":"","riskLevel":"low","name":"pdf",)"
            R"("source":")" +
                t.path("proj/src/pdf.md") + R"(","target":")" +
                t.path("proj/.tarnwick/skills/pdf/SKILL.md") + R"(","configPath":")" +
                t.path("proj/tarnwick.toml") +
                R"(","scope":"project","mode":"copy","skills":["pdf"],"skillCount":1,)"
                R"("layout":"canonical_dir","installRoot":")" +
                t.path("proj/.tarnwick/skills") + R"(","canonicalPath":")" +
                t.path("proj/.tarnwick/skills/pdf/SKILL.md") + R"("})");
  // The action keeps the candidate for applying, though it never shows in the JSON.
  EXPECT_EQ(a.skill, file);
}

// Paths that cannot be formed leave fields empty instead of failing skillAction. A name with a
// blank empties target and canonicalPath but keeps the install root. Global scope with an empty
// home empties all three. Calling the helpers directly shows the reasons.
TEST(SkillActions, PathsThatCannotBeFormedStayEmpty) {
  auto tool = toolAt("/proj", "");
  skillCandidate bad{"bad name", "d", "/proj/x.md", "/proj", false, "x"};
  action a = tool.skillAction("copy", scoped("project"), bad);
  EXPECT_EQ(a.Target, "");
  EXPECT_EQ(a.CanonicalPath, "");
  EXPECT_EQ(a.InstallRoot, "/proj/.tarnwick/skills");
  skillCandidate good{"pdf", "d", "/proj/x.md", "/proj", false, "x"};
  action g = tool.skillAction("copy", scoped("global"), good);
  EXPECT_EQ(g.Target, "");
  EXPECT_EQ(g.CanonicalPath, "");
  EXPECT_EQ(g.InstallRoot, "");
  auto root = tool.skillInstallRoot("global");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "install_source: source is not readable: global skill install requires a home "
            "directory");
  auto canon = tool.skillCanonicalPath("bad name", "project");
  ASSERT_FALSE(canon);
  EXPECT_EQ(canon.error().message(),
            "install_source: manifest did not validate: invalid skill name \"bad name\"");
}

// Registering a root points source, target and installRoot at the root itself, lists the skill
// names with their count, and is medium risk with one reason.
TEST(SkillActions, RegisterRoot) {
  auto tool = toolAt("/proj", "/home/u");
  action a = tool.skillRootAction("/proj/skills", {"a", "b"}, scoped("project"));
  EXPECT_EQ(actionJSON(a),
            R"({"kind":"skill","action":"register_skill_root","status":"","riskLevel":"medium",)"
            R"("riskReasons":["adds a new skill root to the active config"],)"
            R"("source":"/proj/skills","target":"/proj/skills","configPath":"/proj/tarnwick.toml",)"
            R"("scope":"project","mode":"register","skills":["a","b"],"skillCount":2,)"
            R"("layout":"registered_root","installRoot":"/proj/skills"})");
}

// A name's conflict targets are its folder, that folder's SKILL.md and a flat <name>.md beside it.
// A name with a leading blank is rejected rather than trimmed.
TEST(SkillPaths, InstallRootCanonicalAndConflicts) {
  auto tool = toolAt("/proj", "/home/u");
  EXPECT_EQ(tool.skillInstallRoot("project").value(), "/proj/.tarnwick/skills");
  EXPECT_EQ(tool.skillInstallRoot("global").value(), "/home/u/.tarnwick/skills");
  EXPECT_EQ(tool.skillCanonicalPath("pdf", "global").value(),
            "/home/u/.tarnwick/skills/pdf/SKILL.md");
  auto targets = tool.skillConflictTargets("pdf", "project");
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::array<std::string, 3>{"/proj/.tarnwick/skills/pdf",
                                                  "/proj/.tarnwick/skills/pdf/SKILL.md",
                                                  "/proj/.tarnwick/skills/pdf.md"}));
  EXPECT_FALSE(tool.skillConflictTargets(" pdf", "project"));
}

TEST(CopyDir, SizeLimitAndLayout) {
  TempTree t;
  // Exactly the limit passes.
  t.write("src/a.bin", std::string(kMaxSkillDirBytes - 10, 'a'));
  t.write("src/sub/b.txt", std::string(10, 'b'));
  // .git is not copied, so its 100 bytes do not count toward the limit, which a.bin and b.txt
  // reach exactly. The symlink and FIFO below are skipped too, while the empty folder is
  // recreated.
  t.write("src/.git/config", std::string(100, 'g'));
  t.mkdir("src/empty");
  ::symlink("/etc/passwd", t.path("src/link").c_str());
  ASSERT_EQ(::mkfifo(t.path("src/fifo").c_str(), 0644), 0);
  // dst does not exist beforehand, so copyDir creates it.
  ASSERT_TRUE(copyDir(t.path("src"), t.path("dst"))) << "at the limit";
  EXPECT_EQ(std::filesystem::file_size(t.path("dst/a.bin")), kMaxSkillDirBytes - 10);
  EXPECT_EQ(TempTree::read(t.path("dst/sub/b.txt")), std::string(10, 'b'));
  EXPECT_FALSE(TempTree::exists(t.path("dst/.git")));
  EXPECT_FALSE(TempTree::exists(t.path("dst/link")));
  EXPECT_FALSE(TempTree::exists(t.path("dst/fifo")));
  EXPECT_TRUE(std::filesystem::is_directory(t.path("dst/empty")));
  struct stat st {};
  ASSERT_EQ(::stat(t.path("dst/sub/b.txt").c_str(), &st), 0);
  // Copied files get 0644 masked by the process umask. The lambda reads the umask by setting it
  // and restoring it at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0644 & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  // One byte more fails, after the files before the one that crossed the limit.
  t.write("src/sub/c.txt", "c");
  // The message shows the limit as 20971520 bytes. Files copied before c.txt remain in dst2, so a
  // failed copy is not undone.
  auto over = copyDir(t.path("src"), t.path("dst2"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "install_source: manifest did not validate: skill directory exceeds 20971520 bytes");
  EXPECT_TRUE(TempTree::exists(t.path("dst2/a.bin")));
  EXPECT_TRUE(TempTree::exists(t.path("dst2/sub/b.txt")));
  EXPECT_FALSE(TempTree::exists(t.path("dst2/sub/c.txt")));
}

// An existing file at the destination stops the copy with kExist and keeps its old content, and
// z.md is not copied either.
TEST(CopyDir, ExistingDestinationFileFails) {
  TempTree t;
  t.write("src/SKILL.md", "new");
  t.write("src/z.md", "z");
  t.write("dst/SKILL.md", "old");
  auto st = copyDir(t.path("src"), t.path("dst"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrorKind::kExist)) << st.error().message();
  EXPECT_EQ(TempTree::read(t.path("dst/SKILL.md")), "old");
  EXPECT_FALSE(TempTree::exists(t.path("dst/z.md")));
}

// writeNewFile only creates. A second write to the same path fails with kExist and keeps the first
// content, and a missing parent folder is not created.
TEST(WriteNewFile, NeverOverwrites) {
  TempTree t;
  ASSERT_TRUE(writeNewFile(t.path("a.md"), "one"));
  EXPECT_EQ(TempTree::read(t.path("a.md")), "one");
  auto again = writeNewFile(t.path("a.md"), "two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), base::ErrorKind::kExist));
  EXPECT_EQ(TempTree::read(t.path("a.md")), "one");
  EXPECT_FALSE(writeNewFile(t.path("missing/dir/a.md"), "x"));
}

// verifySkill fills Discoverable, Indexed, CanonicalPath and Warnings in the action passed by
// reference, for a skill installed in the given scope.
TEST(VerifySkill, FoundIndexedAndWarnings) {
  TempTree t;
  testsupport::EnvOverride env({{"XDG_CONFIG_HOME", t.path("xdg")}, {"HOME", t.path("home")}});
  auto tool = toolAt(t.path("proj"), t.path("home"));
  t.write("proj/.tarnwick/skills/pdf/SKILL.md", skillText("pdf"));
  action a;
  ASSERT_TRUE(tool.verifySkill("project", "pdf", a));
  EXPECT_TRUE(a.Discoverable);
  EXPECT_TRUE(a.Indexed);
  EXPECT_EQ(a.CanonicalPath, t.path("proj/.tarnwick/skills/pdf/SKILL.md"));
  EXPECT_TRUE(a.Warnings.empty());

  // No description, and a store warning about another file: both reach the action, the
  // description warning first.
  t.write("proj/.tarnwick/skills/bare/SKILL.md", "---\nname: bare\n---\nbody\n");
  t.write("proj/.tarnwick/skills/broken/SKILL.md", "---\nname: bad name\n---\nbody\n");
  action b;
  ASSERT_TRUE(tool.verifySkill("project", "bare", b));
  ASSERT_EQ(b.Warnings.size(), 2u) << ::testing::PrintToString(b.Warnings);
  EXPECT_EQ(b.Warnings[0],
            "skill \"bare\" has no description frontmatter; it is installed but the skills index "
            "will use a placeholder");
  // The store's warning about the unrelated broken skill is passed through, and only its mention
  // of that folder is checked.
  EXPECT_NE(b.Warnings[1].find("broken"), std::string::npos) << b.Warnings[1];

  action c;
  // A skill that cannot be found fails as source-not-readable and leaves Discoverable false.
  auto missing = tool.verifySkill("project", "nothere", c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "install_source: source is not readable: skill \"nothere\" is installed but not "
            "discoverable");
  EXPECT_FALSE(c.Discoverable);
}

// A global skill outside the install roots is found only once the global config under
// XDG_CONFIG_HOME lists its folder in skills.paths. The same tool sees the new config on its next
// call.
TEST(VerifySkill, CustomPathsOfTheScopesConfiguration) {
  TempTree t;
  testsupport::EnvOverride env({{"XDG_CONFIG_HOME", t.path("xdg")}, {"HOME", t.path("home")}});
  auto tool = toolAt(t.path("proj"), t.path("home"));
  t.write("elsewhere/ext/SKILL.md", skillText("ext"));
  action a;
  EXPECT_FALSE(tool.verifySkill("global", "ext", a));
  t.write("xdg/tarnwick/config.toml", "[skills]\npaths = [\"" + t.path("elsewhere") + "\"]\n");
  ASSERT_TRUE(tool.verifySkill("global", "ext", a));
  EXPECT_EQ(a.CanonicalPath, t.path("elsewhere/ext/SKILL.md"));
}

}  // namespace
}  // namespace tarnwick::installsource
