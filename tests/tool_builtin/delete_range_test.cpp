/*
 * Drives the delete_range tool through a table of anchor and option cases, then checks its diff
 * result, its handling of encodings and its confinement. Each case writes a fresh file into a
 * TempTree, calls the tool through PreviewedCall with a path relative to the tree root, and
 * compares both the returned text and the bytes left on disk. A failing case must leave the file
 * exactly as it was. A successful call must return the same unified diff that diff::Build gives
 * for the before and after texts.
 */
#include <gtest/gtest.h>

#include "fileutil/encoding/encoding.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::PreviewedCall;
using json = nlohmann::json;
namespace enc = fileutil::encoding;

TEST(DeleteRangeTest, Cases) {
  // One row holds the file's starting text, the tool arguments without path, the file text
  // expected afterwards and an expected error prefix; an empty err means the call must succeed.
  struct Case {
    const char* name;
    std::string content;
    json args;
    std::string after;
    std::string err;  // {} stands for the path
  } cases[] = {
      {"inclusive by default",
       "a\nb\nc\nd\n",
       {{"start_anchor", "b"}, {"end_anchor", "c"}},
       "a\nd\n",
       ""},
      {"one line when both anchors match it",
       "a\nb\nc\n",
       {{"start_anchor", "b"}, {"end_anchor", "b"}},
       "a\nc\n",
       ""},
      {"only the lines between",
       "a\nb\nc\nd\n",
       {{"start_anchor", "a"}, {"end_anchor", "d"}, {"inclusive", false}},
       "a\nd\n",
       ""},
      {"adjacent anchors delete nothing",
       "a\nb\n",
       {{"start_anchor", "a"}, {"end_anchor", "b"}, {"inclusive", false}},
       "a\nb\n",
       ""},
      {"CRLF file stays CRLF",
       "a\r\nb\r\nc\r\n",
       {{"start_anchor", "b"}, {"end_anchor", "b"}},
       "a\r\nc\r\n",
       ""},
      {"mixed endings become CRLF",
       "a\r\nb\nc\nd\n",
       {{"start_anchor", "c"}, {"end_anchor", "c"}},
       "a\r\nb\r\nd\r\n",
       ""},
      {"LF file stays LF", "a\nb\nc\n", {{"start_anchor", "a"}, {"end_anchor", "a"}}, "b\nc\n", ""},
      {"every line deleted", "a\nb\n", {{"start_anchor", "a"}, {"end_anchor", "b"}}, "", ""},
      {"no final line feed stays without one",
       "a\nb\nc",
       {{"start_anchor", "a"}, {"end_anchor", "a"}},
       "b\nc",
       ""},
      {"last line deleted without final line feed",
       "a\nb\nc",
       {{"start_anchor", "c"}, {"end_anchor", "c"}},
       "a\nb",
       ""},
      {"a lone carriage return outside the block stays",
       "x\ry\nb\nc\r",
       {{"start_anchor", "b"}, {"end_anchor", "b"}},
       "x\ry\nc\r",
       ""},
      {"anchor with a trailing space",
       "a\nb\n",
       {{"start_anchor", "a "}, {"end_anchor", "b"}},
       "a\nb\n",
       "start_anchor not found in {}"},
      {"anchor that is part of a line",
       "alpha\nb\n",
       {{"start_anchor", "alp"}, {"end_anchor", "b"}},
       "alpha\nb\n",
       "start_anchor not found in {}"},
      {"anchor holding a line break",
       "a\nb\n",
       {{"start_anchor", "a\nb"}, {"end_anchor", "b"}},
       "a\nb\n",
       "start_anchor not found in {}"},
      {"both anchors missing: start reported",
       "a\n",
       {{"start_anchor", "x"}, {"end_anchor", "y"}},
       "a\n",
       "start_anchor not found in {}"},
      {"end anchor missing",
       "a\n",
       {{"start_anchor", "a"}, {"end_anchor", "y"}},
       "a\n",
       "end_anchor not found in {}"},
      {"start anchor twice",
       "a\na\nb\n",
       {{"start_anchor", "a"}, {"end_anchor", "b"}},
       "a\na\nb\n",
       "start_anchor is not unique in {}; add more surrounding context"},
      {"end anchor twice",
       "a\nb\nb\n",
       {{"start_anchor", "a"}, {"end_anchor", "b"}},
       "a\nb\nb\n",
       "end_anchor is not unique in {}; add more surrounding context"},
      {"wrong order",
       "a\nb\nc\n",
       {{"start_anchor", "c"}, {"end_anchor", "a"}},
       "a\nb\nc\n",
       "start_anchor appears after end_anchor (lines 3 and 1)"},
      {"same line, not inclusive",
       "a\nb\n",
       {{"start_anchor", "a"}, {"end_anchor", "a"}, {"inclusive", false}},
       "a\nb\n",
       "start_anchor and end_anchor match the same line in {}; with inclusive=false there is "
       "nothing between "
       "them to delete"},
      {"missing start anchor", "a\n", {{"end_anchor", "a"}}, "a\n", "start_anchor is required"},
      {"missing end anchor", "a\n", {{"start_anchor", "a"}}, "a\n", "end_anchor is required"},
      {"inclusive of the wrong type",
       "a\n",
       {{"start_anchor", "a"}, {"end_anchor", "a"}, {"inclusive", "no"}},
       "a\n",
       "invalid args: "},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string p = t.write("f.txt", c.content);
    json args = c.args;
    args["path"] = "f.txt";
    // The tool is confined to the tree root through realRoots, and its working folder is that
    // root, so the relative path f.txt resolves to the file just written; PreviewedCall is also
    // handed the absolute path p.
    auto o = PreviewedCall(*NewDeleteRange(realRoots({t.root()}), t.root()), args, p);
    std::string err = c.err;
    // Only the first {} is replaced, which is enough because each template here holds at most one;
    // for example "end_anchor not found in {}" ends with the temp file's absolute path once
    // substituted.
    if (auto at = err.find("{}"); at != std::string::npos) err.replace(at, 2, p);
    if (err.empty()) {
      EXPECT_TRUE(o.ok()) << c.name << ": " << o.err;
      EXPECT_EQ(o.out, diff::Build(p, c.content, c.after, diff::kKindModify).Diff) << c.name;
    } else {
      // Errors are compared as prefixes, so the row for a wrong-typed inclusive needs only
      // "invalid args: " and not the JSON library's wording.
      EXPECT_TRUE(o.err.starts_with(err)) << c.name << ": " << o.err;
    }
    // This is checked for every row; on an error the expected text equals the original content, so
    // a refused call must write nothing.
    EXPECT_EQ(TempTree::read(p), c.after) << c.name;
  }
}

TEST(DeleteRangeTest, ResultIsTheDiffItself) {
  TempTree t;
  std::string p = t.write("f.txt", "a\nb\nc\n");
  // An empty roots list leaves the tool unconfined, and Call runs it without a preview.
  auto o = Call(*NewDeleteRange({}, t.root()),
                {{"path", "f.txt"}, {"start_anchor", "b"}, {"end_anchor", "b"}});
  EXPECT_EQ(o.out, "--- a/" + p + "\n+++ b/" + p + "\n@@ -1,3 +1,2 @@\n a\n-b\n c\n");
  // Nothing deleted: an empty result.
  o = Call(*NewDeleteRange({}, t.root()),
           {{"path", "f.txt"}, {"start_anchor", "a"}, {"end_anchor", "c"}, {"inclusive", false}});
  // After the first call the file holds a and c on adjacent lines, so the exclusive range between
  // them is empty; the result is the empty string and the call still succeeds.
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.ok()) << o.err;
}

TEST(DeleteRangeTest, KeepsTheEncoding) {
  for (enc::Kind kind :
       {enc::Kind::UTF16LE, enc::Kind::UTF16BE, enc::Kind::GB18030, enc::Kind::UTF8BOM}) {
    TempTree t;
    // Each kind encodes the same CRLF text while the anchors are plain UTF-8, so a match can only
    // happen on the decoded lines.
    std::string p = t.write("f.txt", enc::Encode("第三\r\n删除\r\n保留\r\n", kind));
    auto o =
        PreviewedCall(*NewDeleteRange({}, t.root()),
                      {{"path", "f.txt"}, {"start_anchor", "删除"}, {"end_anchor", "删除"}}, p);
    ASSERT_TRUE(o.ok()) << o.err;
    // The expected bytes are the shortened text encoded in the same kind, so the mark and the CRLF
    // endings must survive the rewrite; the kind is printed as an int on failure.
    EXPECT_EQ(TempTree::read(p), enc::Encode("第三\r\n保留\r\n", kind)) << static_cast<int>(kind);
  }
}

// Unlike the other writers, the preview is confined as well.
TEST(DeleteRangeTest, PreviewIsConfinedToo) {
  TempTree t;
  std::string w = t.mkdir("w");
  std::string out = t.write("out.txt", "a\nb\n");
  // Writes are confined to w, while out.txt lies beside w in the tree and is passed as an absolute
  // path.
  auto tool = NewDeleteRange(realRoots({w}), w);
  json args = {{"path", out}, {"start_anchor", "a"}, {"end_anchor", "a"}};
  std::string want =
      "path \"" + out + "\" is outside the workspace (writes are confined to " + w +
      "); write inside it, or widen [sandbox] workspace_root / allow_write in tarnwick.toml";
  // Preview is reached by casting the tool to Previewer; here it must return an error rather than
  // a change, and that error must carry the same message the call gives.
  auto pv = dynamic_cast<Previewer*>(tool.get())->Preview(args.dump());
  ASSERT_FALSE(pv);
  EXPECT_EQ(pv.error().message(), want);
  EXPECT_EQ(Call(*tool, args).err, want);
  // Neither the preview nor the call may touch the file.
  EXPECT_EQ(TempTree::read(out), "a\nb\n");
}

}  // namespace
}  // namespace tarnwick::tool::builtin
