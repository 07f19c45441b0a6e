/*
 * Tests the writers write_file, edit_file and multi_edit inside a workspace folder W to which they
 * are confined, plus the names, schemas and flags of the writer tools. ConfinedWorkspace builds
 * the tools over a fresh TempTree for each test, and most calls go through PreviewedCall so that
 * both the preview and the real call run. The checks cover encodings and line endings, exact
 * output texts, an unchanged file on every failure, and refusal of paths that leave W through a
 * link. They also cover the size limit, which is checked without reading the file, and rewrites
 * that keep the mode and symlinks and leave no stray file.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "fileutil/encoding/encoding.h"
#include "support/bytes.h"
#include "support/file_size_limit.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::Bytes;
using tarnwick::testing::TempTree;
using testing::Call;
using testing::CallRaw;
using testing::Decoded;
using testing::PreviewedCall;
using json = nlohmann::json;
namespace enc = fileutil::encoding;
namespace fs = std::filesystem;

// Returns the permission bits together with the setuid, setgid and sticky bits, with the file type
// masked off; a failed stat is reported and yields 0 from the zeroed struct.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The exact refusal text for a target outside the writable root; both strings are inserted exactly
// as given.
std::string outsideMessage(const std::string& target, const std::string& root) {
  return "path \"" + target + "\" is outside the workspace (writes are confined to " + root +
         "); write inside it, or widen [sandbox] workspace_root / allow_write in tarnwick.toml";
}

// A workspace W whose writers are confined to W, as a session binds them.
struct ConfinedWorkspace {
  // Declared first because members are initialised in declaration order, and the members below use
  // the tree.
  TempTree tree;
  std::string w = tree.mkdir("W");
  std::vector<std::string> roots = realRoots({w});
  std::shared_ptr<Tool> write = NewWriteFile(roots, w);
  std::shared_ptr<Tool> edit = NewEditFile(roots, w);
  std::shared_ptr<Tool> multi = NewMultiEdit(roots, w);
  // Writes content under W and returns its absolute path; rel is relative to W, not to the tree
  // root.
  std::string file(std::string_view rel, std::string_view content) const {
    return tree.write("W/" + std::string(rel), content);
  }
  // Builds the absolute path under W without touching the disk.
  std::string path(std::string_view rel) const { return w + "/" + std::string(rel); }
};

TEST(EditingKeepsTheEncoding, UTF16WithMarkAndCRLF) {
  ConfinedWorkspace ws;
  std::string p = ws.file("u16.txt", enc::Encode("one\r\ntwo\r\n", enc::Kind::UTF16LE));
  // old_string uses LF while the file holds CRLF in UTF-16; the edit must still match, and the
  // result is compared whole against the expected byte table.
  auto o = PreviewedCall(
      *ws.edit, {{"path", "u16.txt"}, {"old_string", "one\ntwo"}, {"new_string", "1\n2"}}, p);
  EXPECT_EQ(o.out, "edited " + p);
  EXPECT_EQ(TempTree::read(p),
            Bytes({0xFF, 0xFE, 0x31, 0, 0x0D, 0, 0x0A, 0, 0x32, 0, 0x0D, 0, 0x0A, 0}));
}

TEST(EditingKeepsTheEncoding, GB18030) {
  ConfinedWorkspace ws;
  std::string p =
      ws.file("gb.txt", Bytes({0xC4, 0xE3, 0xBA, 0xC3, 0x0A, 0xCA, 0xC0, 0xBD, 0xE7, 0x0A}));
  // The file is given as raw bytes with no mark; the UTF-8 old_string must match the decoded text,
  // and the result must be written back as GB18030 bytes.
  auto o = PreviewedCall(*ws.edit,
                         {{"path", "gb.txt"}, {"old_string", "世界"}, {"new_string", "天下"}}, p);
  EXPECT_EQ(o.out, "edited " + p);
  EXPECT_EQ(TempTree::read(p), Bytes({0xC4, 0xE3, 0xBA, 0xC3, 0x0A, 0xCC, 0xEC, 0xCF, 0xC2, 0x0A}));
}

// Each writer keeps the mark and encoding of a file it changes; a new file is UTF-8.
TEST(EditingKeepsTheEncoding, EveryWriterEveryKind) {
  for (enc::Kind kind :
       {enc::Kind::UTF8, enc::Kind::UTF8BOM, enc::Kind::UTF16LE, enc::Kind::UTF16BE,
        enc::Kind::GB18030, enc::Kind::UTF16LENoBOM, enc::Kind::UTF16BENoBOM}) {
    ConfinedWorkspace ws;
    std::string p = ws.file("f.txt", enc::Encode("第三 line\nsecond 行\n", kind));
    // The premise is checked first: each sample must be detected as the kind it was encoded with,
    // including the UTF-16 kinds without a mark.
    ASSERT_EQ(enc::Detect(TempTree::read(p)), kind);
    auto o = PreviewedCall(*ws.edit,
                           {{"path", "f.txt"}, {"old_string", "line"}, {"new_string", "first"}}, p);
    ASSERT_TRUE(o.ok()) << o.err;
    // multi_edit works on the text edit_file just wrote, so both must keep the encoding for the
    // comparison below to hold.
    o = PreviewedCall(
        *ws.multi,
        {{"path", "f.txt"}, {"edits", {{{"old_string", "second"}, {"new_string", "二"}}}}}, p);
    ASSERT_TRUE(o.ok()) << o.err;
    EXPECT_EQ(TempTree::read(p), enc::Encode("第三 first\n二 行\n", kind))
        << static_cast<int>(kind);
    // write_file replaces the whole content but still stores it in the file's existing encoding.
    o = PreviewedCall(*ws.write, {{"path", "f.txt"}, {"content", "whole ✓ 新\n"}}, p);
    ASSERT_TRUE(o.ok()) << o.err;
    EXPECT_EQ(o.out, "wrote 14 bytes to " + p);  // the UTF-8 size, whatever is stored
    EXPECT_EQ(TempTree::read(p), enc::Encode("whole ✓ 新\n", kind)) << static_cast<int>(kind);
  }
  ConfinedWorkspace ws;
  // fresh.txt does not exist yet, so write_file stores plain UTF-8 with no mark.
  auto o =
      PreviewedCall(*ws.write, {{"path", "fresh.txt"}, {"content", "é\n"}}, ws.path("fresh.txt"));
  EXPECT_EQ(TempTree::read(ws.path("fresh.txt")), "é\n");
}

TEST(WriteFileTest, Cases) {
  ConfinedWorkspace ws;
  // The missing folders sub and sub/deep are created on the way; the checks below pin their modes
  // and the file's mode.
  auto o = PreviewedCall(*ws.write, {{"path", "sub/deep/a.txt"}, {"content", "hi"}},
                         ws.path("sub/deep/a.txt"));
  EXPECT_EQ(o.out, "wrote 2 bytes to " + ws.path("sub/deep/a.txt"));
  EXPECT_EQ(modeOf(ws.path("sub")), 0755u);
  EXPECT_EQ(modeOf(ws.path("sub/deep")), 0755u);
  EXPECT_EQ(modeOf(ws.path("sub/deep/a.txt")), 0644u);

  // The same content again: nothing is written, the file is not touched.
  std::string p = ws.file("same.txt", "a\r\nb\r\n");
  struct stat before {};
  ::stat(p.c_str(), &before);
  ino_t inode = before.st_ino;
  o = PreviewedCall(*ws.write, {{"path", "same.txt"}, {"content", "a\r\nb\r\n"}}, p);
  EXPECT_EQ(o.out, p + " already contains the exact content; no changes made");
  struct stat after {};
  ::stat(p.c_str(), &after);
  // An unchanged inode and an unchanged nanosecond mtime show the file was neither replaced nor
  // rewritten.
  EXPECT_EQ(after.st_ino, inode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // Other line endings are written as given.
  o = PreviewedCall(*ws.write, {{"path", "same.txt"}, {"content", "a\nb\n"}}, p);
  // The LF text a\nb\n is 4 bytes, against 6 for the CRLF text it replaces.
  EXPECT_EQ(o.out, "wrote 4 bytes to " + p);
  EXPECT_EQ(TempTree::read(p), "a\nb\n");
  // A missing content writes an empty file.
  o = PreviewedCall(*ws.write, {{"path", "empty.txt"}}, ws.path("empty.txt"));
  EXPECT_EQ(o.out, "wrote 0 bytes to " + ws.path("empty.txt"));
  EXPECT_EQ(TempTree::read(ws.path("empty.txt")), "");
}

TEST(WriteFileTest, Failures) {
  ConfinedWorkspace ws;
  ws.file("blocker", "x");
  std::string fifo = ws.path("fifo");
  // A FIFO would make a plain open block until a reader or writer arrives; the tool must refuse it
  // as not a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Case {
    std::string args;
    std::string err;
  } cases[] = {
      {R"({"content":"x"})", "path is required"},
      {R"({"path":"a","content":7})", "invalid args: "},
      {R"({"path":"blocker/a.txt","content":"x"})", "mkdir " + ws.path("blocker") + ": "},
      {R"({"path":"fifo","content":"x"})",
       "write " + fifo + ": open " + fifo + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto o = CallRaw(*ws.write, c.args);
    // Errors are compared as prefixes; the mkdir message goes on with the system error caused by
    // blocker being a file.
    EXPECT_TRUE(o.err.starts_with(c.err)) << c.args << " -> " << o.err;
  }
  // The preview of a FIFO is refused too, instead of blocking on it.
  auto pv = dynamic_cast<Previewer*>(ws.write.get())->Preview(R"({"path":"fifo","content":"x"})");
  ASSERT_FALSE(pv);
  // The preview fails while reading, with a read prefix rather than the write prefix the call
  // gives.
  EXPECT_EQ(pv.error().message(), "read " + fifo + ": not a regular file");
}

TEST(ConfinementTest, WriteThroughALinkOutOfTheWorkspace) {
  ConfinedWorkspace ws;
  std::string outside = ws.tree.mkdir("outside");
  // W/out links to a folder beside W, so out/x.txt lies in W by its spelling but the kernel
  // reaches outside.
  ASSERT_EQ(::symlink(outside.c_str(), ws.path("out").c_str()), 0);
  std::string target = ws.path("out/x.txt");
  auto o = Call(*ws.write, {{"path", "out/x.txt"}, {"content", "leak"}});
  // The message names the path as spelled under W, not the link's target.
  EXPECT_EQ(o.err, outsideMessage(target, ws.w));
  EXPECT_TRUE(fs::is_empty(outside));
  // The preview still computes the change; only the call is refused.
  auto pv = dynamic_cast<Previewer*>(ws.write.get())
                ->Preview(json{{"path", "out/x.txt"}, {"content", "leak"}}.dump());
  ASSERT_TRUE(pv) << pv.error().message();
  // Kind is create because x.txt does not exist yet, and previewing must not create it either.
  EXPECT_EQ(pv->Kind, diff::kKindCreate);
  EXPECT_TRUE(fs::is_empty(outside));

  std::string victim = ws.tree.write("outside/v.txt", "keep\n");
  for (auto& t : {ws.edit, ws.multi}) {
    // One args object carries the keys of both tools; each must give the same refusal naming the
    // path under W.
    json args = {{"path", "out/v.txt"},
                 {"old_string", "keep"},
                 {"new_string", "gone"},
                 {"edits", {{{"old_string", "keep"}, {"new_string", "gone"}}}}};
    EXPECT_EQ(Call(*t, args).err, outsideMessage(ws.path("out/v.txt"), ws.w)) << t->Name();
  }
  EXPECT_EQ(TempTree::read(victim), "keep\n");
  // An absolute path far outside W is refused and named exactly as given.
  EXPECT_EQ(Call(*ws.write, {{"path", "/etc/tw-never"}, {"content", "x"}}).err,
            outsideMessage("/etc/tw-never", ws.w));
}

TEST(EditFileTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    json args;
    std::string after;  // the file afterwards (unchanged on failure)
    std::string err;    // {} stands for the path
  } cases[] = {
      {"single replacement", "a b c\n", {{"old_string", "b"}, {"new_string", "B"}}, "a B c\n", ""},
      {"missing new_string deletes", "keep drop\n", {{"old_string", " drop"}}, "keep\n", ""},
      {"LF old_string against a CRLF file",
       "x\r\ny\r\nz\r\n",
       {{"old_string", "x\ny"}, {"new_string", "1\n2\n3"}},
       "1\r\n2\r\n3\r\nz\r\n",
       ""},
      {"old_string found as given: no conversion",
       "x\r\ny\r\n",
       {{"old_string", "y"}, {"new_string", "p\nq"}},
       "x\r\np\nq\r\n",
       ""},
      {"equal strings still write",
       "same\n",
       {{"old_string", "same"}, {"new_string", "same"}},
       "same\n",
       ""},
      {"two occurrences",
       "ab ab\n",
       {{"old_string", "ab"}, {"new_string", "x"}},
       "ab ab\n",
       "old_string is not unique in {}; add more surrounding context"},
      {"overlapping occurrences count once",
       "aaa\n",
       {{"old_string", "aa"}, {"new_string", "b"}},
       "ba\n",
       ""},
      {"not found",
       "abc\n",
       {{"old_string", "zzz"}, {"new_string", "x"}},
       "abc\n",
       "old_string not found in {}"},
      {"empty old_string",
       "abc\n",
       {{"old_string", ""}, {"new_string", "x"}},
       "abc\n",
       "old_string is required"},
      {"wrong type", "abc\n", {{"old_string", 5}}, "abc\n", "invalid args: "},
  };
  for (const auto& c : cases) {
    ConfinedWorkspace ws;
    std::string p = ws.file("f.txt", c.content);
    json args = c.args;
    args["path"] = "f.txt";
    auto o = PreviewedCall(*ws.edit, args, p);
    std::string err = c.err;
    if (auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, p);
    if (err.empty()) {
      // Success is shown by the exact output, edited followed by the path; o.err is printed to
      // explain a failure.
      EXPECT_EQ(o.out, "edited " + p) << c.name << ": " << o.err;
    } else {
      EXPECT_TRUE(o.err.starts_with(err)) << c.name << ": " << o.err;
    }
    EXPECT_EQ(TempTree::read(p), c.after) << c.name;
  }
  ConfinedWorkspace ws;
  auto o = Call(*ws.edit, {{"path", "nope.txt"}, {"old_string", "a"}});
  // A missing file gives a read error that names the path twice, and the file is not created; with
  // new_string absent the call still gets as far as the read.
  EXPECT_EQ(o.err, "read " + ws.path("nope.txt") + ": open " + ws.path("nope.txt") +
                       ": no such file or directory");
  EXPECT_FALSE(TempTree::exists(ws.path("nope.txt")));
  // Without a path, the required-argument check fails first.
  EXPECT_EQ(Call(*ws.edit, {{"old_string", "a"}}).err, "path is required");
}

// A file over the whole-file limit is refused on its size alone. The file is sparse (no
// disk is used) and watched with inotify: a read of it would queue an IN_ACCESS event.
TEST(EditFileTest, AFileOverTheLimitIsRefusedUnread) {
  ConfinedWorkspace ws;
  std::string p = ws.file("big.log", "needle\n");
  // truncate grows the file to 200 MiB as a hole, passing the 128 MiB limit without writing any
  // data.
  ASSERT_EQ(::truncate(p.c_str(), off_t{200} << 20), 0);
  // Non-blocking, so a read with no queued event returns -1 with EAGAIN instead of waiting.
  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, p.c_str(), IN_ACCESS), 0);
  const std::string want = "read " + p + ": file is larger than 128 MiB";
  EXPECT_EQ(
      Call(*ws.edit, {{"path", "big.log"}, {"old_string", "needle"}, {"new_string", "x"}}).err,
      want);
  EXPECT_EQ(
      Call(*ws.multi, {{"path", "big.log"},
                       {"edits", json::array({{{"old_string", "needle"}, {"new_string", "x"}}})}})
          .err,
      want);
  // The buffer is aligned for inotify_event; got must be -1 with EAGAIN, showing that neither tool
  // caused an IN_ACCESS event.
  alignas(inotify_event) char events[4096];
  ssize_t got = ::read(watch, events, sizeof events);
  int readErr = errno;
  ::close(watch);
  EXPECT_EQ(got, -1) << "the file was read";
  EXPECT_EQ(readErr, EAGAIN);
  // The size is unchanged, so neither tool wrote to the file.
  EXPECT_EQ(fs::file_size(p), uintmax_t{200} << 20);
}

TEST(MultiEditTest, Cases) {
  struct Case {
    const char* name;
    std::string content;
    json edits;
    std::string after;
    std::string result;  // {} stands for the path; an error when it does not begin "multi_edit"
  } cases[] = {
      {"steps see earlier steps",
       "alpha\n",
       {{{"old_string", "alpha"}, {"new_string", "beta"}},
        {{"old_string", "beta"}, {"new_string", "gamma"}}},
       "gamma\n",
       "multi_edit {}: 2 edits applied (2 total replacements)"},
      {"replace_all adds every occurrence",
       "x x x y\n",
       {{{"old_string", "x"}, {"new_string", "z"}, {"replace_all", true}},
        {{"old_string", "y"}, {"new_string", "w"}}},
       "z z z w\n",
       "multi_edit {}: 2 edits applied (4 total replacements)"},
      {"third step fails, nothing written",
       "a b c\n",
       {{{"old_string", "a"}, {"new_string", "1"}},
        {{"old_string", "b"}, {"new_string", "2"}},
        {{"old_string", "nope"}, {"new_string", "3"}}},
       "a b c\n",
       "edit 3: old_string not found"},
      {"ambiguous step",
       "q q\n",
       {{{"old_string", "q"}, {"new_string", "r"}}},
       "q q\n",
       "edit 1: old_string is not unique; add more surrounding context or set replace_all"},
      {"replace_all without a match",
       "abc\n",
       {{{"old_string", "z"}, {"replace_all", true}}},
       "abc\n",
       "edit 1: old_string not found"},
      {"empty old_string",
       "abc\n",
       {{{"old_string", "a"}, {"new_string", "b"}}, {{"new_string", "x"}}},
       "abc\n",
       "edit 2: old_string is required"},
      {"empty list", "abc\n", json::array(), "abc\n", "edits must not be empty"},
      {"CRLF matched per step",
       "a\r\nb\r\n",
       {{{"old_string", "a\nb"}, {"new_string", "c\nd"}}},
       "c\r\nd\r\n",
       "multi_edit {}: 1 edits applied (1 total replacements)"},
      {"a step that is not an object", "abc\n", json::array({"a"}), "abc\n", "invalid args: "},
      {"edits that are not a list", "abc\n", json::object(), "abc\n", "invalid args: "},
      {"unchanged text is still written",
       "abc\n",
       {{{"old_string", "b"}, {"new_string", "b"}}},
       "abc\n",
       "multi_edit {}: 1 edits applied (1 total replacements)"},
  };
  for (const auto& c : cases) {
    ConfinedWorkspace ws;
    std::string p = ws.file("f.txt", c.content);
    // The total counts every step's replacements: in the replace_all row, three x and one y give
    // 4.
    auto o = PreviewedCall(*ws.multi, {{"path", "f.txt"}, {"edits", c.edits}}, p);
    std::string want = c.result;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p);
    // Success texts begin with multi_edit and are compared whole; anything else is an error
    // compared as a prefix.
    if (want.starts_with("multi_edit")) {
      EXPECT_EQ(o.out, want) << c.name << ": " << o.err;
    } else {
      EXPECT_TRUE(o.err.starts_with(want)) << c.name << ": " << o.err;
    }
    // A failing later step, such as edit 3, leaves the file as it was even though steps 1 and 2
    // matched, so nothing is written until every step succeeds.
    EXPECT_EQ(TempTree::read(p), c.after) << c.name;
  }
}

TEST(SafeWritesTest, ScriptKeepsItsModeAndLinksStay) {
  ConfinedWorkspace ws;
  std::string script = ws.file("run.sh", "#!/bin/sh\necho one\n");
  // The executable bits show whether the rewrite keeps the mode.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(
      Call(*ws.edit, {{"path", "run.sh"}, {"old_string", "one"}, {"new_string", "two"}}).ok());
  EXPECT_EQ(modeOf(script), 0755u);
  EXPECT_EQ(TempTree::read(script), "#!/bin/sh\necho two\n");

  std::string real = ws.file("real/conf.txt", "v=1\n");
  ASSERT_EQ(::symlink("real/conf.txt", ws.path("conf.txt").c_str()), 0);
  ASSERT_TRUE(
      Call(*ws.edit, {{"path", "conf.txt"}, {"old_string", "1"}, {"new_string", "2"}}).ok());
  EXPECT_TRUE(fs::is_symlink(ws.path("conf.txt")));
  EXPECT_EQ(TempTree::read(real), "v=2\n");
  ASSERT_TRUE(Call(*ws.write, {{"path", "conf.txt"}, {"content", "v=3\n"}}).ok());
  EXPECT_TRUE(fs::is_symlink(ws.path("conf.txt")));
  EXPECT_EQ(TempTree::read(real), "v=3\n");
}

// A write stopped part-way by the file size limit leaves the old bytes and no stray file.
TEST(SafeWritesTest, FailedWriteLeavesTheOldBytes) {
  ConfinedWorkspace ws;
  const std::string previous = "small and complete\n";
  std::string p = ws.file("data.txt", previous);
  // The lambda runs under a 4096-byte file size limit, and its return value comes back as code: 3
  // means the call reported a write error for p, and 4 means any other outcome.
  int code = tarnwick::testing::ExitCodeUnderFileSizeLimit(4096, [&] {
    // 64 KiB of z is larger than the limit, so the write stops part-way.
    auto o = Call(*ws.write, {{"path", "data.txt"}, {"content", std::string(64 * 1024, 'z')}});
    return o.err.starts_with("write " + p + ": ") ? 3 : 4;
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(TempTree::read(p), previous);
  // W holds only data.txt, so the failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(ws.w), fs::directory_iterator()), 1);
}

TEST(WriterDescriptionTest, NamesSchemasAndFlags) {
  struct Case {
    std::shared_ptr<Tool> tool;
    const char* name;
    std::vector<std::string> required;
  } cases[] = {
      {NewWriteFile(), "write_file", {"path", "content"}},
      {NewEditFile(), "edit_file", {"path", "old_string", "new_string"}},
      {NewMultiEdit(), "multi_edit", {"path", "edits"}},
      {NewDeleteRange(), "delete_range", {"path", "start_anchor", "end_anchor"}},
      {NewNotebookEdit(), "notebook_edit", {"path"}},
  };
  // Every writer must be writable rather than read-only, implement Previewer, and list its
  // required keys in exactly this order.
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool->Name(), c.name);
    EXPECT_FALSE(c.tool->ReadOnly());
    EXPECT_NE(dynamic_cast<Previewer*>(c.tool.get()), nullptr);
    auto schema = json::parse(c.tool->Schema());
    EXPECT_EQ(schema["type"], "object");
    EXPECT_EQ(schema["required"], json(c.required)) << c.name;
  }
  // multi_edit's schema also requires at least one edit, and both strings in each edit.
  auto multi = json::parse(NewMultiEdit()->Schema());
  EXPECT_EQ(multi["properties"]["edits"]["minItems"], 1);
  EXPECT_EQ(multi["properties"]["edits"]["items"]["required"], json({"old_string", "new_string"}));
}

}  // namespace
}  // namespace tarnwick::tool::builtin
