/*
 * Checks RefResolver, which turns @-tokens in a prompt into file blocks, folder listings, image
 * parts or plugin resources, and reports refused tokens as notices. Ws puts the workspace one
 * level inside a TempTree so that "../" names something real outside the root. Each table case
 * gets a fresh tree and runs its setup. It then resolves with or without a root while InDir holds
 * the working directory at the workspace. The credentials file must be refused in every spelling.
 */
#include "control/refs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/base64.h"
#include "control/image.h"
#include "control_test_util.h"
#include "plugin/host.h"
#include "plugin/plugin_test_util.h"
#include "support/env_override.h"
#include "support/temp_tree.h"

namespace tarnwick::control {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using namespace testutil;

// A workspace folder inside a temporary tree, so that "../" names something that exists.
struct Ws {
  std::string root;
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  // Creates missing parent folders first, so a name like "../notes.txt" lands beside the
  // workspace, outside the root.
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  void mkdir(const std::string& rel) const { fs::create_directories(path(rel)); }
};

// One resolution case: want is the whole resolved text, notices holds the expected refusal lines,
// and withRoot false resolves with an empty root.
struct RefCase {
  std::string name;
  std::function<void(const Ws&)> setup;
  std::string prompt;
  std::string want;
  std::vector<std::string> notices;
  bool withRoot = true;
};

std::string block(std::string_view kind, std::string_view path, std::string_view content) {
  return "<" + std::string(kind) + " path=\"" + std::string(path) + "\">\n" + std::string(content) +
         "\n</" + std::string(kind) + ">";
}

void files(const TempTree& t, const std::string& dir, int n) {
  for (int i = 0; i < n; i++) t.write(dir + "/f" + std::to_string(i), "x");
}

TEST(Refs, ResolvesFilesAndFolders) {
  // 65536 bytes are expected whole; one byte more is expected cut back to that size, with a note
  // giving the full 65537.
  const std::string big(65536, 'a');
  std::string nul8191(9000, 'b'), nul8192(9000, 'c');
  // A NUL at index 8191 lies inside the first 8192 bytes and marks the file binary; at index 8192
  // it lies past them and the file stays text.
  nul8191[8191] = '\0';
  nul8192[8192] = '\0';
  std::vector<RefCase> cases = {
      {"one token for two spellings",
       [](const Ws& t) { t.write("README.md", "hello"); },
       "see @README.md, and @README.md.",
       block("file", "README.md", "hello"),
       {}},
      {"a position is no reference",
       [](const Ws& t) { t.write("src/app.go", "package x"); },
       "look at @src/app.go:12",
       "",
       {}},
      {"a path above the root is no reference",
       [](const Ws& t) { t.write("../notes.txt", "n"); },
       "@../notes.txt",
       "",
       {}},
      {"65,536 bytes shown whole",
       [&](const Ws& t) { t.write("big", big); },
       "@big",
       block("file", "big", big),
       {}},
      {"65,537 bytes cut",
       [&](const Ws& t) { t.write("big", big + "a"); },
       "@big",
       block("file", "big", big + "\n…[truncated; file is 65537 bytes]…"),
       {}},
      {"NUL at 8,191 is binary",
       [&](const Ws& t) { t.write("f.bin", nul8191); },
       "@f.bin",
       block("file", "f.bin", "[binary file f.bin, 9000 bytes — not shown]"),
       {}},
      {"NUL at 8,192 is text",
       [&](const Ws& t) { t.write("f.bin", nul8192); },
       "@f.bin",
       block("file", "f.bin", nul8192),
       {}},
      {".git folder skipped, .git file listed",
       [](const Ws& t) {
         // The .git folder and its contents are left out, while a plain file named .git inside e
         // is listed.
         t.write("d/.git/config", "x");
         t.write("d/e/.git", "gitdir: x");
       },
       "@d",
       block("dir", "d", "e/\n.git"),
       {}},
      {"bare names with a root",
       [](const Ws& t) { t.write("d/sub/a.txt", "x"); },
       "@d",
       block("dir", "d", "sub/\na.txt"),
       {}},
      {"relative paths without a root",
       [](const Ws& t) { t.write("d/sub/a.txt", "x"); },
       "@d",
       block("dir", "d", "sub/\nsub/a.txt"),
       {},
       false},
      {"an empty folder",
       [](const Ws& t) { t.mkdir("empty"); },
       "@empty",
       block("dir", "empty", ""),
       {}},
      {"@./ lists the root",
       [](const Ws& t) { t.write("only.txt", "x"); },
       "@./",
       block("dir", "./", "only.txt"),
       {}},
      {"@. is no token", [](const Ws& t) { t.write("only.txt", "x"); }, "@.", "", {}},
      {"no references", [](const Ws&) {}, "just words, mail@ and @", "", {}},
      {"a PNG named as a file",
       [](const Ws& t) { t.write("pic.png", kPNG); },
       "@pic.png",
       block("file", "pic.png",
             "[image file pic.png, mime=image/png, " + std::to_string(kPNG.size()) +
                 " bytes — image bytes are not inlined. Use an available MCP image/OCR/vision "
                 "tool with this path when visual understanding is needed.]"),
       {}},
      {"a link out of the root is refused",
       [](const Ws& t) {
         // The link resolves outside the workspace, so the resolver refuses it with a notice and
         // inlines nothing.
         t.write("../outside.txt", "secret");
         fs::create_symlink("../outside.txt", t.path("link.txt"));
       },
       "@link.txt",
       "",
       {"@link.txt — openat link.txt: path escapes from parent"}},
  };
  for (const RefCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree outer;
    Ws ws{outer.path("ws")};
    ws.mkdir("");
    c.setup(ws);
    // Without a root the resolver gets an empty string, and names resolve from the working
    // directory, which InDir sets to the workspace.
    RefResolver r(c.withRoot ? ws.root : "", nullptr);
    InDir in(ws.root);
    ResolvedRefs got = r.ResolveRefs(base::Context::Background(), c.prompt);
    ASSERT_NE(got.content.Text(), nullptr);
    EXPECT_EQ(*got.content.Text(), c.want);
    EXPECT_EQ(got.notices, c.notices);
  }
}

// Listings hold at most 100 entries, and the mark is expected from exactly 100 on: 99 gives 99
// lines, while 100 and 101 both give 100 lines plus the mark.
TEST(Refs, HundredEntriesGetTheMark) {
  for (int n : {99, 100, 101}) {
    TempTree t;
    files(t, "d", n);
    RefResolver r(t.root(), nullptr);
    std::string text = *r.ResolveRefs(base::Context::Background(), "@d").content.Text();
    std::string body = text.substr(text.find('\n') + 1);
    body = body.substr(0, body.rfind("\n</dir>"));
    bool mark = body.ends_with("\n…[truncated; directory has more entries]…");
    EXPECT_EQ(mark, n >= 100) << n;
    if (mark)
      body = body.substr(
          0, body.size() - std::string("\n…[truncated; directory has more entries]…").size());
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n') + 1, std::min(n, 100)) << n;
    // Without a root the order is lexical.
    InDir in(t.root());
    std::string unscoped =
        *RefResolver("", nullptr).ResolveRefs(base::Context::Background(), "@d").content.Text();
    // Lexical order puts f10 before f2, so the listing starts f0, f1, f10 right after the opening
    // tag line.
    EXPECT_EQ(unscoped.find("f0\nf1\nf10\n"), std::string("<dir path=\"d\">\n").size()) << n;
    EXPECT_EQ(unscoped.find("…[truncated; directory has more entries]…") != std::string::npos,
              n >= 100);
  }
}

TEST(Refs, LineOperations) {
  TempTree t;
  t.write("src/app.go", "package x");
  // A leading slash path that exists under the root becomes an @ reference with the ":12" position
  // dropped; a missing file or a command like /help does not.
  EXPECT_EQ(SlashPathLineRef("/src/app.go:12 fix this", t.root()),
            (std::pair<std::string, bool>{"@/src/app.go", true}));
  EXPECT_EQ(SlashPathLineRef("/src/missing.go fix", t.root()),
            (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(SlashPathLineRef("/help", t.root()), (std::pair<std::string, bool>{"", false}));
  EXPECT_TRUE(SlashPathLikeLine("/src/app.go:12 fix"));
  EXPECT_FALSE(SlashPathLikeLine("/help me"));
  EXPECT_FALSE(SlashPathLikeLine("//src/app.go"));
  // Surrounding quotes are stripped; the full token comes first, then the form without its
  // trailing line and column suffix.
  EXPECT_EQ(pathTokenCandidates("'/src/app.go:12:5:'"),
            (std::vector<std::string>{"/src/app.go:12:5:", "/src/app.go"}));
  // Trailing closing punctuation is stripped, and a token made only of quotes yields no
  // candidates.
  EXPECT_EQ(pathTokenCandidates("/a.go),"), std::vector<std::string>{"/a.go"});
  EXPECT_TRUE(pathTokenCandidates("\"\"").empty());
  EXPECT_EQ(FileRefLine("  '" + t.path("src/app.go") + "'  "),
            (std::pair<std::string, bool>{"@" + t.path("src/app.go"), true}));
  EXPECT_FALSE(FileRefLine(t.path("src")).second);
  RefResolver r(t.root(), nullptr);
  EXPECT_TRUE(r.HasRefs("see @src/app.go"));
  EXPECT_FALSE(r.HasRefs("see @src/nothing.go"));
}

TEST(Refs, ImageAttachmentBecomesAnImagePart) {
  TempTree t;
  InDir in(t.root());
  // The path SaveImageBytes returns, referenced with @, resolves to content parts instead of text:
  // an empty text part followed by a base64 data URL of the image.
  auto saved = SaveImageBytes("image/png", kPNG);
  ASSERT_TRUE(saved) << saved.error().message();
  t.write(".tarnwick/attachments/note.txt", "plain");
  RefResolver r(t.root(), nullptr);
  ResolvedRefs got = r.ResolveRefs(base::Context::Background(), "look @" + *saved);
  const auto* parts = got.content.Parts();
  ASSERT_NE(parts, nullptr);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0], (provider::ContentPart{"text", "", std::nullopt}));
  EXPECT_EQ((*parts)[1].Type, "image_url");
  EXPECT_EQ((*parts)[1].ImageURL->URL, "data:image/png;base64," + base::Base64Encode(kPNG));
  // A text file under the folder is read as a file.
  got = r.ResolveRefs(base::Context::Background(), "@.tarnwick/attachments/note.txt");
  EXPECT_EQ(*got.content.Text(), block("file", ".tarnwick/attachments/note.txt", "plain"));
}

// The program's credentials file is never inlined, in any spelling; with a root or
// without one.
TEST(Refs, TheCredentialsFileIsRefusedInEverySpelling) {
  TempTree t;
  Ws ws{t.path("ws")};
  ws.mkdir("");
  // HOME and XDG_CONFIG_HOME point into the tree, so the program's credentials file is the one
  // under ws/cfg/tarnwick.
  testsupport::EnvOverride env({{"HOME", t.path("home")}, {"XDG_CONFIG_HOME", ws.path("cfg")}});
  const std::string secret = "export KORVATH_API_KEY=sk-live-7f3a9c\n";
  ws.write("cfg/tarnwick/credentials", secret);
  ws.write("cfg/tarnwick/notes.txt", "notes");
  const std::string creds = ws.path("cfg/tarnwick/credentials");
  fs::create_symlink("cfg/tarnwick/credentials", ws.path("keys.txt"));
  fs::create_symlink("cfg/tarnwick/credentials", ws.path("keys.pdf"));
  // The hard link shares no path with the credentials file, so refusing it requires matching the
  // file itself rather than its name; the .pdf link checks the PDF route too.
  fs::create_hard_link(creds, ws.path("hard.txt"));
  const std::string refusal = "the credentials file is not readable by tools";
  struct Case {
    std::string token;
    bool withRoot;
  };
  const std::vector<Case> cases = {
      {"cfg/tarnwick/credentials", true},
      {"cfg/tarnwick/../tarnwick/credentials", true},
      {"keys.txt", true},
      {"keys.pdf", true},
      {"hard.txt", true},
      {creds, false},
      {"/proc/self/root" + creds, false},
      {"ws/cfg/../cfg/tarnwick/credentials", false},
      {"ws/keys.txt", false},
      {"ws/hard.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    // The working directory is the workspace for root-relative tokens and the tree root for the
    // rootless ws/... spellings.
    InDir in(c.withRoot ? ws.root : t.root());
    RefResolver r(c.withRoot ? ws.root : "", nullptr);
    ResolvedRefs got = r.ResolveRefs(base::Context::Background(), "see @" + c.token);
    ASSERT_NE(got.content.Text(), nullptr);
    EXPECT_EQ(*got.content.Text(), "");
    // Each spelling yields empty text and exactly one notice: the token, a dash, then the refusal.
    EXPECT_EQ(got.notices, std::vector<std::string>{"@" + c.token + " — " + refusal});
  }
  // Its neighbour is read as always.
  RefResolver r(ws.root, nullptr);
  EXPECT_EQ(*r.ResolveRefs(base::Context::Background(), "@cfg/tarnwick/notes.txt").content.Text(),
            block("file", "cfg/tarnwick/notes.txt", "notes"));
}

class RefsMCP : public plugin::testutil::PluginTest {};

TEST_F(RefsMCP, ResourceOfAConnectedServer) {
  auto host = plugin::testutil::GenerousHost();
  // Adds a server named docs, which gives the "docs:" prefix used in the references below.
  auto tools = host->Add(base::Context::Background(), plugin::testutil::EverythingSpec("docs"));
  ASSERT_TRUE(tools) << tools.error().message();
  TempTree t;
  RefResolver r(t.root(), host);
  const std::string ref = "@docs:demo://resource/static/document/architecture.md";
  // A bare "@docs:" with no resource after it adds neither a block nor a notice.
  ResolvedRefs got = r.ResolveRefs(base::Context::Background(), "read " + ref + " and @docs:");
  ASSERT_NE(got.content.Text(), nullptr);
  EXPECT_TRUE(got.content.Text()->starts_with("<resource ref=\"" + ref +
                                              "\">\n# Everything Server – Architecture"))
      << got.content.Text()->substr(0, 200);
  EXPECT_TRUE(got.content.Text()->ends_with("\n</resource>"));
  EXPECT_TRUE(got.notices.empty());
  // An unknown resource yields one notice that starts with the token, with the reason after the
  // dash.
  got = r.ResolveRefs(base::Context::Background(), "@docs:demo://no/such");
  ASSERT_EQ(got.notices.size(), 1u);
  EXPECT_TRUE(got.notices[0].starts_with("@docs:demo://no/such — ")) << got.notices[0];
  host->Close();
}

}  // namespace
}  // namespace tarnwick::control
