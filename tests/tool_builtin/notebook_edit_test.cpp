/*
 * Tests the notebook_edit tool on real files in a temporary workspace. Each case writes a
 * notebook, runs an edit through PreviewedCall and then checks the tool's message and the file
 * written back. A successful edit rewrites the whole document with one-space indentation, sorted
 * keys and "<", ">" and "&" escaped, while values the edit does not touch keep their original
 * spelling. A failing edit must leave the file byte for byte as it was. RawJson, the parser used
 * for this, is tested directly at the end: indentation, string decoding, rejection of malformed
 * text and its nesting limit.
 */
#include <gtest/gtest.h>

#include "tool/builtin/builtin.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/raw_json.h"
#include "tool_call.h"

namespace tarnwick::tool::builtin {
namespace {

using tarnwick::testing::TempTree;
using testing::Call;
using testing::PreviewedCall;
using json = nlohmann::json;

// A code cell with one stream output and execution count 3, a markdown cell, and metadata
// holding an HTML-sensitive text; written with two-space indentation and unsorted keys.
const std::string kNotebook = R"nb({
  "metadata": {"x": "<b>"},
  "nbformat": 4,
  "nbformat_minor": 5,
  "cells": [
    {
      "cell_type": "code",
      "execution_count": 3,
      "id": "c0",
      "metadata": {},
      "outputs": [{"name": "stdout", "output_type": "stream", "text": ["hi\n"]}],
      "source": ["print('hi')"]
    },
    {"cell_type": "markdown", "id": "m1", "metadata": {}, "source": ["# Title\n", "text"]}
  ]
}
)nb";

const std::string kReplaced = R"nb({
 "cells": [
  {
   "cell_type": "code",
   "execution_count": null,
   "id": "c0",
   "metadata": {},
   "outputs": [],
   "source": [
    "print(1)\n",
    "print(2)\n"
   ]
  },
  {
   "cell_type": "markdown",
   "id": "m1",
   "metadata": {},
   "source": [
    "# Title\n",
    "text"
   ]
  }
 ],
 "metadata": {
  "x": "\u003cb\u003e"
 },
 "nbformat": 4,
 "nbformat_minor": 5
}
)nb";

// Each fixture makes its own temporary tree with workspace W, so no case sees another's edits.
struct NotebookFixture {
  TempTree t;
  std::string w = t.mkdir("W");
  // The write roots are the resolved W and the working directory is W, so the relative "nb.ipynb"
  // lands inside the workspace.
  std::shared_ptr<Tool> tool = NewNotebookEdit(realRoots({w}), w);
  std::string nb = t.write("W/nb.ipynb", kNotebook);
  NotebookFixture() = default;
  // Overwrites the default notebook with the given content; the default member initialisers have
  // already run, so nb holds the file's path.
  explicit NotebookFixture(const std::string& content) { t.write("W/nb.ipynb", content); }
  // Always targets nb.ipynb, replacing any path in args, and passes the notebook's path to
  // PreviewedCall.
  testing::Outcome edit(json args) {
    args["path"] = "nb.ipynb";
    return PreviewedCall(*tool, args, nb);
  }
  // Reads the file back from disk, so checks see what was written.
  json cells() const { return json::parse(TempTree::read(nb))["cells"]; }
};

TEST(NotebookEditTest, ReplaceCodeCellSource) {
  NotebookFixture f;
  auto o = f.edit({{"cell_number", 0}, {"new_source", "print(1)\nprint(2)\n"}});
  EXPECT_EQ(o.out, "replaced cell source in " + f.nb + " (cell 0; 2 cells total)");
  EXPECT_EQ(TempTree::read(f.nb), kReplaced);
}

// A case with a check must succeed; its message is compared exactly and its cells are read back. A
// case without a check must fail: its error only has to begin with out, and the file must stay
// unchanged.
TEST(NotebookEditTest, Cases) {
  struct Case {
    const char* name;
    json args;
    std::string out;  // {} stands for the path
    std::function<void(const json& cells)> check;
  } cases[] = {
      {"markdown replace leaves no outputs",
       {{"cell_number", 1}, {"new_source", "new"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) {
         // A markdown cell has no outputs or execution_count, and replacing its source does not
         // add them.
         EXPECT_FALSE(c[1].contains("outputs"));
         EXPECT_FALSE(c[1].contains("execution_count"));
         EXPECT_EQ(c[1]["source"], json({"new"}));
       }},
      {"retyping markdown to code adds empty outputs",
       {{"cell_number", 1}, {"new_source", "x = 1"}, {"cell_type", "code"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) {
         // Changing the type to code adds the code-only keys: empty outputs and a null count.
         EXPECT_EQ(c[1]["cell_type"], "code");
         EXPECT_EQ(c[1]["outputs"], json::array());
         EXPECT_TRUE(c[1]["execution_count"].is_null());
       }},
      {"retyping code to markdown drops outputs",
       {{"cell_number", 0}, {"new_source", "words"}, {"cell_type", "markdown"}},
       "replaced cell source in {} (cell 0; 2 cells total)",
       [](const json& c) {
         EXPECT_FALSE(c[0].contains("outputs"));
         EXPECT_FALSE(c[0].contains("execution_count"));
       }},
      {"insert at the top",
       {{"edit_mode", "insert"},
        {"cell_number", -1},
        {"cell_type", "markdown"},
        {"new_source", "top"}},
       "inserted markdown cell in {} (cell 0; 3 cells total)",
       [](const json& c) {
         // An inserted cell gets only the keys its type needs; no id is generated.
         EXPECT_EQ(
             c[0],
             json({{"cell_type", "markdown"}, {"metadata", json::object()}, {"source", {"top"}}}));
       }},
      {"insert without a number goes to the top",
       {{"edit_mode", "insert"}, {"cell_type", "code"}, {"new_source", "a\nb"}},
       "inserted code cell in {} (cell 0; 3 cells total)",
       [](const json& c) {
         // Source "a\nb" is split after each line feed, giving "a\n" and "b".
         EXPECT_EQ(c[0], json({{"cell_type", "code"},
                               {"execution_count", nullptr},
                               {"metadata", json::object()},
                               {"outputs", json::array()},
                               {"source", {"a\n", "b"}}}));
       }},
      {"insert after the last cell appends",
       {{"edit_mode", "insert"}, {"cell_number", 1}, {"cell_type", "code"}, {"new_source", ""}},
       "inserted code cell in {} (cell 2; 3 cells total)",
       [](const json& c) { EXPECT_EQ(c[2]["source"], json::array()); }},
      {"delete reports the cells left",
       {{"edit_mode", "delete"}, {"cell_number", 0}},
       "deleted cell in {} (cell 0; 1 cells total)",
       [](const json& c) { EXPECT_EQ(c[0]["id"], "m1"); }},
      {"cell_id wins over cell_number",
       {{"cell_id", "m1"}, {"cell_number", 0}, {"new_source", "by id"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) {
         // The id m1 picked cell 1 despite cell_number 0, so cell 0 keeps its original source.
         EXPECT_EQ(c[1]["source"], json({"by id"}));
         EXPECT_EQ(c[0]["source"], json({"print('hi')"}));
       }},
      {"content stands in for new_source",
       {{"cell_number", 1}, {"content", "C"}, {"source", "S"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) { EXPECT_EQ(c[1]["source"], json({"C"})); }},
      {"then source",
       {{"cell_number", 1}, {"source", "S"}, {"new_string", "N"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) { EXPECT_EQ(c[1]["source"], json({"S"})); }},
      {"then new_string, a mistyped source skipped",
       {{"cell_number", 1}, {"source", 5}, {"new_string", "N"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) { EXPECT_EQ(c[1]["source"], json({"N"})); }},
      {"a final line feed gives no empty last line",
       {{"cell_number", 1}, {"new_source", "a\nb\n"}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) {
         // A final line feed ends the last element instead of starting an empty one.
         EXPECT_EQ(c[1]["source"], json({"a\n", "b\n"}));
       }},
      {"an empty source is an empty list",
       {{"cell_number", 1}},
       "replaced cell source in {} (cell 1; 2 cells total)",
       [](const json& c) { EXPECT_EQ(c[1]["source"], json::array()); }},
      {"insert past the end",
       {{"edit_mode", "insert"}, {"cell_number", 2}, {"cell_type", "code"}},
       "cell_number 2 out of range for insert (notebook has 2 cells; use -1 to prepend)",
       nullptr},
      {"insert below -1",
       {{"edit_mode", "insert"}, {"cell_number", -2}, {"cell_type", "code"}},
       "cell_number -2 out of range for insert (notebook has 2 cells; use -1 to prepend)",
       nullptr},
      {"insert without a type",
       {{"edit_mode", "insert"}},
       "cell_type is required for insert",
       nullptr},
      {"replace without a target among two cells",
       {{"new_source", "x"}},
       "cell_number or cell_id is required for replace (notebook has 2 cells; pass the 0-based "
       "cell_number)",
       nullptr},
      {"delete without a target among two cells",
       {{"edit_mode", "delete"}},
       "cell_number or cell_id is required for delete (notebook has 2 cells; pass the 0-based "
       "cell_number)",
       nullptr},
      {"number out of range",
       {{"cell_number", 2}},
       "cell_number 2 out of range (notebook has 2 cells)",
       nullptr},
      {"negative number",
       {{"cell_number", -1}},
       "cell_number -1 out of range (notebook has 2 cells)",
       nullptr},
      {"unknown id", {{"cell_id", "zz\""}}, "no cell with id \"zz\\\"\"", nullptr},
      {"unknown mode",
       {{"edit_mode", "Replace"}},
       "edit_mode must be replace, insert, or delete (got \"Replace\")",
       nullptr},
      {"number of the wrong type", {{"cell_number", "0"}}, "invalid args: ", nullptr},
  };
  // A fresh fixture per case, so every edit starts from kNotebook.
  for (const auto& c : cases) {
    NotebookFixture f;
    auto o = f.edit(c.args);
    std::string want = c.out;
    // Replaces only the first "{}" with the notebook path; the rest of want stays literal.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, f.nb);
    if (c.check) {
      EXPECT_EQ(o.out, want) << c.name << ": " << o.err;
      c.check(f.cells());
    } else {
      // Errors are compared by prefix, because "invalid args: " is followed by the decoder's own
      // text.
      EXPECT_TRUE(o.err.starts_with(want)) << c.name << ": " << o.err;
      // A failed edit must not write the file at all.
      EXPECT_EQ(TempTree::read(f.nb), kNotebook) << c.name;
    }
  }
}

TEST(NotebookEditTest, SingleCellNeedsNoTarget) {
  // A one-cell notebook whose cell has no id.
  NotebookFixture f(R"({"cells":[{"cell_type":"markdown","metadata":{},"source":[]}]})");
  // With exactly one cell, replace and delete need neither cell_number nor cell_id.
  EXPECT_EQ(f.edit({{"new_source", "only"}}).out,
            "replaced cell source in " + f.nb + " (cell 0; 1 cells total)");
  EXPECT_EQ(f.edit({{"edit_mode", "delete"}}).out,
            "deleted cell in " + f.nb + " (cell 0; 0 cells total)");
  // Only the keys present are written back, so deleting the last cell leaves just an empty cells
  // list.
  EXPECT_EQ(TempTree::read(f.nb), "{\n \"cells\": []\n}\n");
  // An empty notebook takes an insert only at the top.
  EXPECT_TRUE(f.edit({{"edit_mode", "insert"}, {"cell_number", 0}, {"cell_type", "code"}})
                  .err.starts_with("cell_number 0 out of range for insert (notebook has 0 cells"));
  // An insert without a number goes to the top, which is allowed even in an empty notebook.
  EXPECT_TRUE(f.edit({{"edit_mode", "insert"}, {"cell_type", "code"}}).ok());
}

// Values the edit does not touch keep their spelling, numbers included; keys are sorted at
// every depth; a key given twice keeps its last value.
TEST(NotebookEditTest, UntouchedValuesKeepTheirSpelling) {
  // The input mixes number spellings, string escapes, "&" and "<", a raw cell with a string
  // source, and a duplicated key.
  NotebookFixture f(
      R"({"z":{"b":1.50,"a":[1e2,-0,12345678901234567890123,"\u00e9\/",true,null]},)"
      R"("cells":[{"source":"s","cell_type":"raw","metadata":{"k":"a&b"},"id":"r"},)"
      R"({"cell_type":"code","outputs":[{"data":{"text/html":"<i>"}}],"execution_count":1,"source":[]}],)"
      R"("dup":1,"dup":2})");
  // The edit rewrites only cell 1's source, outputs and execution_count. Everything else keeps its
  // original spelling, such as 1.50, 1e2, -0 and the long integer, but "&" is escaped, keys are
  // sorted and "dup" keeps only its last value 2.
  auto o = f.edit({{"cell_number", 1}, {"new_source", "x"}});
  ASSERT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(TempTree::read(f.nb), R"({
 "cells": [
  {
   "cell_type": "raw",
   "id": "r",
   "metadata": {
    "k": "a\u0026b"
   },
   "source": "s"
  },
  {
   "cell_type": "code",
   "execution_count": null,
   "outputs": [],
   "source": [
    "x"
   ]
  }
 ],
 "dup": 2,
 "z": {
  "a": [
   1e2,
   -0,
   12345678901234567890123,
   "\u00e9\/",
   true,
   null
  ],
  "b": 1.50
 }
}
)");
  // A raw cell's source is replaced; its other keys are left as they are.
  o = f.edit({{"cell_number", 0}, {"new_source", "y"}});
  ASSERT_TRUE(o.ok()) << o.err;
  EXPECT_EQ(
      f.cells()[0],
      json({{"cell_type", "raw"}, {"id", "r"}, {"metadata", {{"k", "a&b"}}}, {"source", {"y"}}}));
}

TEST(NotebookEditTest, DocumentsThatAreNotNotebooks) {
  struct Case {
    std::string content;
    std::string err;  // after "<path>: "
  } cases[] = {
      {"not json", "not valid notebook JSON: "},
      {"\xEF\xBB\xBF{\"cells\":[]}", "not valid notebook JSON: "},
      {"[1,2]", "not valid notebook JSON: "},
      {R"({"cells":[]} trailing)", "not valid notebook JSON: "},
      {R"({"metadata":{}})", "no \"cells\" array — not a notebook"},
      {"null", "no \"cells\" array — not a notebook"},
      {R"({"cells":{"a":1}})", "cells is not an array of objects: "},
      {R"({"cells":[1]})", "cells is not an array of objects: "},
      {std::string(20000, '[') + std::string(20000, ']'), "not valid notebook JSON: "},
  };
  // Every rejected document gives an error that begins with the notebook path and ": ".
  for (const auto& c : cases) {
    NotebookFixture f(c.content);
    auto o = f.edit({{"cell_number", 0}, {"new_source", "x"}});
    EXPECT_TRUE(o.err.starts_with(f.nb + ": " + c.err))
        << c.content.substr(0, 40) << " -> " << o.err;
    // A rejected document is never rewritten, not even the one with a byte-order mark.
    EXPECT_EQ(TempTree::read(f.nb), c.content);
  }
  NotebookFixture f;
  // A missing file fails at the read, with its path resolved against W.
  EXPECT_TRUE(Call(*f.tool, {{"path", "missing.ipynb"}})
                  .err.starts_with("read " + f.w + "/missing.ipynb: "));
  EXPECT_EQ(Call(*f.tool, {{"cell_number", 0}}).err, "path is required");
  // A null cells list is an empty notebook.
  NotebookFixture empty(R"({"cells":null})");
  // The insert succeeds and reports one cell in total.
  EXPECT_EQ(
      empty.edit({{"edit_mode", "insert"}, {"cell_type", "markdown"}, {"new_source", "m"}}).out,
      "inserted markdown cell in " + empty.nb + " (cell 0; 1 cells total)");
}

// A notebook outside W is refused by its path and left untouched.
TEST(NotebookEditTest, ConfinedToTheWorkspace) {
  NotebookFixture f;
  std::string out = f.t.write("elsewhere.ipynb", kNotebook);
  auto o = Call(*f.tool, {{"path", out}, {"cell_number", 0}, {"new_source", "x"}});
  EXPECT_EQ(
      o.err,
      "path \"" + out + "\" is outside the workspace (writes are confined to " + f.w +
          "); write inside it, or widen [sandbox] workspace_root / allow_write in tarnwick.toml");
  EXPECT_EQ(TempTree::read(out), kNotebook);
}

TEST(RawJsonTest, IndentsNestedEmptiesAndEscapes) {
  auto doc =
      RawJson::Parse(" { \"b\" : [ ] , \"a\" : { } , \"c\" : [ { \"y\" : \"\xE2\x80\xA8\" } ] } ");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Indented(doc->Root()),
            "{\n \"a\": {},\n \"b\": [],\n \"c\": [\n  {\n   \"y\": \"\\u2028\"\n  }\n ]\n}");
  // Each is rejected: empty input, an unclosed object, a key without a value, a trailing comma, a
  // leading zero, a bare decimal point, a lone minus, a cut-off literal, a raw control byte in a
  // string, an unknown escape and a missing comma.
  for (std::string bad :
       {"", "{", "{\"a\"}", "[1,]", "01", "1.", "-", "tru", "\"\x01\"", "\"\\x\"", "[1 2]"}) {
    EXPECT_FALSE(RawJson::Parse(bad)) << bad;
  }
  auto strings = RawJson::Parse(
      R"(["\u00e9\/", "\ud83d\ude00", "\ud800x", "\udc00\ud83d", "\ud83d\u0041", "t\tn\n"])");
  ASSERT_TRUE(strings) << strings.error().message();
  std::vector<std::string> decoded;
  // StringValue decodes escapes. A valid surrogate pair joins into one code point, while each
  // unpaired or misordered surrogate becomes U+FFFD.
  for (auto n : strings->Items(strings->Root())) decoded.push_back(strings->StringValue(n).value());
  EXPECT_EQ(decoded, (std::vector<std::string>{"é/", "\U0001F600", "\uFFFDx", "\uFFFD\uFFFD",
                                               "\uFFFDA", "t\tn\n"}));
  // The nesting limit is 10000: 10000 levels parse, and 10001 fail with the message below.
  EXPECT_TRUE(RawJson::Parse(std::string(10000, '[') + std::string(10000, ']')));
  auto tooDeep = RawJson::Parse(std::string(10001, '[') + std::string(10001, ']'));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "invalid character '[' exceeded max depth");
}

}  // namespace
}  // namespace tarnwick::tool::builtin
