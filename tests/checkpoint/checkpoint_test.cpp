/*
 * Tests checkpoint::Store, which records the content files had before a turn's changes and rewinds
 * the workspace to it. Begin opens a turn and writes its turn-N.json in the .ckpt folder. Snapshot
 * records each diff::Change, whether taken from a real edit or write tool preview or built by
 * hand. RestoreCode(turn) writes the recorded bytes back and removes files the turns created. The
 * tests cover the JSON layout, byte-exact round trips, first-snapshot-wins, turn selection,
 * refusal of paths that leave the root (also through swapped links) and loading that skips
 * malformed files.
 */
#include "checkpoint/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "base/base64.h"
#include "base/json.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::checkpoint {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The change a real previewing tool reports for the given arguments.
diff::Change preview(const std::shared_ptr<tool::Tool>& t, const std::string& args) {
  // A tool offers previews only through the Previewer interface, and a null result means it does
  // not.
  auto* p = dynamic_cast<tool::Previewer*>(t.get());
  EXPECT_NE(p, nullptr);
  auto c = p->Preview(args);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
  // An empty Change is returned on failure, so the test goes on after reporting it.
  return c.value_or(diff::Change{});
}

// Runs the tools from inside the workspace, so their changes name paths as given.
class InDir {
 public:
  // This changes the working directory of the whole process, and the destructor sets it back.
  explicit InDir(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

std::string editArgs(const std::string& path, const std::string& from, const std::string& to) {
  return nlohmann::json{{"path", path}, {"old_string", from}, {"new_string", to}}.dump();
}
std::string writeArgs(const std::string& path, const std::string& content) {
  return nlohmann::json{{"path", path}, {"content", content}}.dump();
}

TEST(CheckpointStore, FileBytesFromRealPreviews) {
  TempTree t;
  t.write("a.txt", "old\n");
  InDir in(t.root());
  auto edit = tool::builtin::NewEditFile({t.root()});
  auto write = tool::builtin::NewWriteFile({t.root()});
  // ckptDir turns s1.jsonl into s1.ckpt, as checked below.
  Store s(ckptDir(t.path("s1.jsonl")), t.root());
  s.Begin(0, "p", 1);
  s.Snapshot(preview(edit, editArgs("a.txt", "old", "new")));
  s.Snapshot(preview(write, writeArgs("b.txt", "hi\n")));
  std::string got = TempTree::read(t.path("s1.ckpt/turn-0.json"));
  // A modified file stores its old content with encoding 0, and a created file stores null
  // content.
  std::regex want(
      R"re(\{"turn":0,"time":"([^"]+)","prompt":"p","msgIndex":1,"files":\[\{"path":"a\.txt","content":"old\\n","encoding":0\},\{"path":"b\.txt","content":null\}\]\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got, m, want)) << got;
  auto when = base::ParseRFC3339(m[1].str());
  ASSERT_TRUE(when.has_value());
  // The time is written with the local UTC offset.
  EXPECT_EQ(when->offset, base::NowUTC().Local().offset);

  // A turn with no snapshots still writes its file, with files null, and escapes <, & and > in the
  // prompt.
  s.Begin(1, "nothing <&>", 3);
  EXPECT_EQ(TempTree::read(t.path("s1.ckpt/turn-1.json"))
                .substr(TempTree::read(t.path("s1.ckpt/turn-1.json")).find("\"prompt\"")),
            R"("prompt":"nothing \u003c\u0026\u003e","msgIndex":3,"files":null})");
  EXPECT_EQ(ckptDir("x"), "x.ckpt");
  // An empty path maps to an empty folder, not to ".ckpt".
  EXPECT_EQ(ckptDir(""), "");
}

TEST(CheckpointStore, RestoreAfterReloadGivesExactBytes) {
  TempTree t;
  // These contents are not plain UTF-8, and one holds NUL bytes, so a text round trip would damage
  // them.
  const std::string latin = "caf\xe9 ol\xe9\n";
  const std::string utf16 = std::string("\xff\xfeo\0l\0d\0", 8);
  const std::string gb = "\xc4\xe3\xba\xc3\n";
  t.write("latin.txt", latin);
  t.write("u16.txt", utf16);
  t.write("gb.txt", gb);
  t.write("run.sh", "#!/bin/sh\necho old\n");
  ::chmod(t.path("run.sh").c_str(), 0755);
  fs::create_symlink("run.sh", t.path("link.sh"));
  InDir in(t.root());
  auto edit = tool::builtin::NewEditFile({t.root()});
  auto write = tool::builtin::NewWriteFile({t.root()});
  {
    // The store is destroyed at the end of the block, so the restore below must reload the turn
    // from disk.
    Store s(ckptDir(t.path("s.jsonl")), t.root());
    s.Begin(0, "p", 0);
    s.Snapshot(preview(edit, editArgs("latin.txt", "ol", "new")));
    s.Snapshot(preview(edit, editArgs("u16.txt", "old", "new")));
    s.Snapshot(preview(edit, editArgs("gb.txt", "\xe4\xbd\xa0", "x")));
    s.Snapshot(preview(edit, editArgs("link.sh", "old", "new")));
    s.Snapshot(preview(write, writeArgs("made.txt", "new\n")));
  }
  for (auto name : {"latin.txt", "u16.txt", "gb.txt", "link.sh", "made.txt"}) {
    // Writing through link.sh also overwrites run.sh.
    std::ofstream(t.path(name), std::ios::binary) << "changed";
  }
  std::string saved = TempTree::read(t.path("s.ckpt/turn-0.json"));
  // The latin file is stored as base64 with encoding 5.
  EXPECT_NE(saved.find("\"encoding\":5,\"contentBase64\":\"" + base::Base64Encode(latin) + "\""),
            std::string::npos)
      << saved;
  // No entry from u16.txt onward uses contentBase64.
  EXPECT_EQ(saved.find("contentBase64", saved.find("u16.txt")), std::string::npos);

  Store s(ckptDir(t.path("s.jsonl")), t.root());
  RestoreResult r = s.RestoreCode(0);
  EXPECT_FALSE(r.Err) << r.Err.message();
  // Restored follows snapshot order, and the created file is listed only under Removed.
  EXPECT_EQ(r.Restored, (std::vector<std::string>{"latin.txt", "u16.txt", "gb.txt", "link.sh"}));
  EXPECT_EQ(r.Removed, std::vector<std::string>{"made.txt"});
  EXPECT_EQ(TempTree::read(t.path("latin.txt")), latin);
  EXPECT_EQ(TempTree::read(t.path("u16.txt")), utf16);
  EXPECT_EQ(TempTree::read(t.path("gb.txt")), gb);
  // The restore wrote through the link into run.sh, left link.sh a link and kept its 0755 mode.
  EXPECT_EQ(TempTree::read(t.path("run.sh")), "#!/bin/sh\necho old\n");
  EXPECT_TRUE(fs::is_symlink(t.path("link.sh")));
  struct stat st {};
  ASSERT_EQ(::stat(t.path("run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(t.path("made.txt")));
}

diff::Change modify(std::string path, std::string old) {
  return diff::Change{
      .Path = std::move(path), .Kind = diff::kKindModify, .OldText = std::move(old)};
}
diff::Change create(std::string path) {
  return diff::Change{.Path = std::move(path), .Kind = diff::kKindCreate};
}

struct EdgeCase {
  std::string name;
  std::function<void(Store&, const TempTree&)> run;
};

TEST(CheckpointStore, EdgeCases) {
  std::vector<EdgeCase> cases = {
      {"change before Begin leaves no trace",
       [](Store& s, const TempTree& t) {
         // A snapshot before any Begin is dropped, and no folder is created.
         s.Snapshot(modify("a.txt", "x"));
         EXPECT_TRUE(s.List().empty());
         EXPECT_FALSE(fs::exists(t.path("s.ckpt")));
         s.Begin(0, "p", 0);
         ASSERT_EQ(s.List().size(), 1u);
         EXPECT_TRUE(s.List()[0].Paths.empty());
       }},
      {"two edits in one turn keep the first content",
       [](Store& s, const TempTree& t) {
         s.Begin(0, "p", 0);
         s.Snapshot(modify("a.txt", "first"));
         // A second snapshot of the same path in one turn is ignored, so the restore writes
         // "first".
         s.Snapshot(modify("a.txt", "second"));
         t.write("a.txt", "now");
         RestoreResult r = s.RestoreCode(0);
         EXPECT_EQ(TempTree::read(t.path("a.txt")), "first");
         EXPECT_EQ(s.List()[0].Paths, std::vector<std::string>{"a.txt"});
       }},
      {"created then edited is deleted on restore",
       [](Store& s, const TempTree& t) {
         s.Begin(0, "p", 0);
         s.Snapshot(create("n.txt"));
         // The later modify does not undo the creation, so the restore deletes the file.
         s.Snapshot(modify("n.txt", "mid"));
         t.write("n.txt", "now");
         RestoreResult r = s.RestoreCode(0);
         EXPECT_EQ(r.Removed, std::vector<std::string>{"n.txt"});
         EXPECT_FALSE(fs::exists(t.path("n.txt")));
       }},
      {"turns 2 and 4, and a turn above all",
       [](Store& s, const TempTree& t) {
         // RestoreCode(T) uses the turns at or above T, and the earliest recorded content wins.
         // Turn 1 gets "two" from turn 2, turn 3 gets "four" from turn 4, and turn 5 has nothing
         // to restore.
         s.Begin(2, "p", 4);
         s.Snapshot(modify("a.txt", "two"));
         s.Begin(4, "p", 8);
         s.Snapshot(modify("a.txt", "four"));
         for (auto [turn, want] : std::vector<std::pair<int, std::string>>{
                  {3, "four"}, {1, "two"}, {2, "two"}, {4, "four"}}) {
           t.write("a.txt", "now");
           RestoreResult r = s.RestoreCode(turn);
           EXPECT_EQ(TempTree::read(t.path("a.txt")), want) << "turn " << turn;
         }
         t.write("a.txt", "now");
         RestoreResult r = s.RestoreCode(5);
         EXPECT_TRUE(r.Restored.empty());
         EXPECT_TRUE(r.Removed.empty());
         EXPECT_FALSE(r.Err);
         EXPECT_EQ(TempTree::read(t.path("a.txt")), "now");
       }},
      {"a path outside the root is refused, the others written",
       [](Store& s, const TempTree& t) {
         s.Begin(0, "p", 0);
         // The escaping path is reported as an error, while sub/b.txt is still written, creating
         // its folder.
         s.Snapshot(modify("../x.txt", "x"));
         s.Snapshot(modify("sub/b.txt", "b"));
         RestoreResult r = s.RestoreCode(0);
         ASSERT_TRUE(r.Err);
         EXPECT_EQ(r.Err.message(),
                   "checkpoint path \"../x.txt\" escapes workspace \"" + t.root() + "\"");
         EXPECT_EQ(r.Restored, std::vector<std::string>{"sub/b.txt"});
         EXPECT_EQ(TempTree::read(t.path("sub/b.txt")), "b");
       }},
      {"NextTurn after loading turns 0, 1 and 5",
       [](Store& s, const TempTree& t) {
         s.Begin(0, "p", 0);
         s.Begin(1, "p", 0);
         s.Begin(5, "p", 0);
         Store loaded(t.path("s.ckpt"), t.root());
         // NextTurn is the highest loaded turn plus one, here 5 + 1, and an empty store gives 0.
         EXPECT_EQ(loaded.NextTurn(), 6);
         EXPECT_EQ(loaded.List().size(), 3u);
         EXPECT_EQ(Store("", "").NextTurn(), 0);
       }},
      {"Bounds: the later entry wins",
       [](Store& s, const TempTree&) {
         s.Begin(0, "p", 1);
         s.Begin(1, "p", 3);
         s.Begin(1, "again", 7);
         // Bounds maps each turn to its message index, and a repeated Begin replaces the earlier
         // value.
         EXPECT_EQ(s.Bounds(), (std::map<int64_t, int64_t>{{0, 1}, {1, 7}}));
       }},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    Store s(t.path("s.ckpt"), t.root());
    c.run(s, t);
  }
}

TEST(CheckpointStore, TargetTurnedFolderFailsThatPathOnly) {
  TempTree t;
  t.write("a.txt", "now");
  Store s(t.path("s.ckpt"), t.root());
  s.Begin(0, "p", 0);
  s.Snapshot(modify("a.txt", "old a"));
  s.Snapshot(modify("b.txt", "old b"));
  fs::remove(t.path("a.txt"));
  // a.txt is now a directory, so writing it fails. The error names it, b.txt is still restored,
  // and the directory is left as it is.
  t.mkdir("a.txt");
  RestoreResult r = s.RestoreCode(0);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.message().find("a.txt"), std::string::npos) << r.Err.message();
  EXPECT_EQ(r.Restored, std::vector<std::string>{"b.txt"});
  EXPECT_EQ(TempTree::read(t.path("b.txt")), "old b");
  EXPECT_TRUE(fs::is_directory(t.path("a.txt")));
}

// A folder of the turn's files replaced by a link out of the workspace before the rewind
// (as a command of the model's could do): the rewind neither writes nor removes outside,
// while a link that stays inside is still followed.
TEST(CheckpointStore, RestoreThroughALinkSwappedOutStaysInside) {
  TempTree t;
  std::string w = t.mkdir("W");
  std::string o = t.mkdir("O");
  t.write("W/d/x.txt", "now x");
  t.write("W/in/y.txt", "now y");
  // lnk points inside the workspace, so restoring through it is allowed.
  fs::create_directory_symlink(t.path("W/in"), t.path("W/lnk"));
  Store s(t.path("s.ckpt"), w);
  s.Begin(0, "p", 0);
  s.Snapshot(modify("d/x.txt", "old x"));
  s.Snapshot(create("d/new.txt"));
  s.Snapshot(modify("lnk/y.txt", "old y"));
  t.write("O/x.txt", "outside x");
  t.write("O/new.txt", "outside new");
  // After the snapshots, d is swapped for a link to the outside folder O.
  fs::rename(t.path("W/d"), t.path("W/d.moved"));
  fs::create_directory_symlink(o, t.path("W/d"));

  RestoreResult r = s.RestoreCode(0);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.message(), "checkpoint path \"d/new.txt\" escapes workspace \"" + w + "\"");
  // Neither file in O is written or removed.
  EXPECT_EQ(TempTree::read(t.path("O/x.txt")), "outside x");
  EXPECT_EQ(TempTree::read(t.path("O/new.txt")), "outside new");
  EXPECT_EQ(r.Restored, std::vector<std::string>{"lnk/y.txt"});
  EXPECT_TRUE(r.Removed.empty());
  EXPECT_EQ(TempTree::read(t.path("W/in/y.txt")), "old y");
  EXPECT_TRUE(fs::is_symlink(t.path("W/lnk")));
}

TEST(CheckpointStore, LoadSkipsBrokenFilesAndSortsByTurn) {
  TempTree t;
  t.write("c/turn-3.json", R"({"turn":3,"files":[{"path":"x","content":"y"}]})");
  t.write("c/other.json", R"({})");
  t.write("c/bad.json", R"({"turn":"three"})");
  t.write("c/trunc.json", R"({"turn":)");
  t.write("c/turn-1.JSON", R"({"turn":1})");
  t.mkdir("c/dir.json");
  // Only files named .json are read. turn-1.JSON is not loaded, since no turn 1 appears. Exactly
  // one of other.json and bad.json is accepted as turn 0.
  Store s(t.path("c"), "");
  auto list = s.List();
  ASSERT_EQ(list.size(), 2u);
  // The list is sorted by turn.
  EXPECT_EQ(list[0].Turn, 0);
  EXPECT_EQ(list[1].Turn, 3);
  EXPECT_EQ(list[1].Paths, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace tarnwick::checkpoint
