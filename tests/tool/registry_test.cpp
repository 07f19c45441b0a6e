/*
 * Tests the tool registry with FakeTool, a Tool with a fixed name, schema and read-only flag, and
 * PreviewTool, which adds Previewer and counts its preview calls. The tests cover the registry's
 * name order and schema output, replacing and removing tools, splitting MCP tool names, when a
 * change preview is offered, the process-wide built-in catalogue and a progress callback carried
 * by a context.
 */
#include <gtest/gtest.h>

#include "tool/tool.h"

namespace tarnwick::tool {
namespace {

class FakeTool : public Tool {
 public:
  FakeTool(std::string name, std::string schema, bool readOnly = true)
      : name_(std::move(name)), schema_(std::move(schema)), readOnly_(readOnly) {}
  std::string Description() const override { return "desc of " + name_; }
  Result Execute(const base::Context&, std::string_view) override { return {"ok", {}}; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, schema_;
  bool readOnly_;
};

class PreviewTool : public FakeTool, public Previewer {
 public:
  PreviewTool(bool readOnly, bool fail, bool binary)
      : FakeTool("edit", "", readOnly), fail_(fail), binary_(binary) {}
  std::expected<diff::Change, base::Error> Preview(std::string_view) override {
    ++calls;
    if (fail_) return base::Fail(base::NewError("no preview"));
    diff::Change c;
    c.Path = "a.txt";
    c.Kind = diff::kKindModify;
    c.Binary = binary_;
    return c;
  }
  int calls = 0;

 private:
  bool fail_, binary_;
};

// Names keeps insertion order while Schemas is sorted by name; an empty schema becomes
// {"type":"object"}, valid JSON comes back with its required list sorted, and an unparsable schema
// is passed through unchanged. Adding "b" again replaces it in place, keeping the count and
// position, and Get matches names exactly.
TEST(RegistryTest, OrderReplacementAndSchemas) {
  Registry r;
  r.Add(std::make_shared<FakeTool>("b", R"({"required":["y","x"],"type":"object"})"));
  r.Add(std::make_shared<FakeTool>("a", ""));
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"b", "a"}));
  auto schemas = r.Schemas();
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0].Name, "a");
  EXPECT_EQ(schemas[0].Parameters, R"({"type":"object"})");
  EXPECT_EQ(schemas[1].Parameters, R"({"required":["x","y"],"type":"object"})");
  EXPECT_EQ(schemas[1].Description, "desc of b");

  r.Add(std::make_shared<FakeTool>("b", "{broken"));
  EXPECT_EQ(r.Len(), 2u);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(r.Schemas()[1].Parameters, "{broken");
  EXPECT_NE(r.Get("a"), nullptr);
  EXPECT_EQ(r.Get("A"), nullptr);
}

TEST(RegistryTest, RemovePrefixDropsOneServerOnly) {
  Registry r;
  for (const char* n : {"mcp__fs__read", "read_file", "mcp__fsx__list", "mcp__fs__write"}) {
    r.Add(std::make_shared<FakeTool>(n, ""));
  }
  // Only names starting with "mcp__fs__" go, so "mcp__fsx__list" stays; the empty prefix matches
  // every name and removes the remaining two.
  EXPECT_EQ(r.RemovePrefix("mcp__fs__"), 2);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"read_file", "mcp__fsx__list"}));
  EXPECT_EQ(r.Schemas().size(), 2u);
  EXPECT_EQ(r.RemovePrefix(""), 2);
  EXPECT_EQ(r.Len(), 0u);
}

TEST(SplitMCPNameTest, Table) {
  struct Case {
    const char* name;
    bool ok;
    const char* server;
    const char* tool;
  } cases[] = {
      {"mcp__fs__read__all", true, "fs", "read__all"},
      {"mcp__fs__read", true, "fs", "read"},
      {"mcp____read", false, "", ""},
      {"mcp__fs__", false, "", ""},
      {"mcp__fs", false, "", ""},
      {"fs__read", false, "", ""},
  };
  // The server is the part between "mcp__" and the next "__" and the tool is everything after it;
  // an empty server or tool fails, and failure leaves both outputs empty.
  for (const auto& c : cases) {
    MCPName got;
    EXPECT_EQ(SplitMCPName(c.name, got), c.ok) << c.name;
    EXPECT_EQ(got.Server, c.server) << c.name;
    EXPECT_EQ(got.Tool, c.tool) << c.name;
  }
}

// A preview is offered only for a non-read-only tool that implements Previewer and returns a
// non-binary change; the read-only tool's counter at 0 shows it is not even asked. The change is
// checked only after the successful call.
TEST(PreviewChangeTest, OnlyWritingToolsWithGoodNonBinaryPreviews) {
  diff::Change c;
  auto readOnly = std::make_shared<PreviewTool>(true, false, false);
  EXPECT_FALSE(PreviewChange(readOnly, "{}", c));
  EXPECT_EQ(readOnly->calls, 0);
  EXPECT_FALSE(PreviewChange(std::make_shared<FakeTool>("w", "", false), "{}", c));
  EXPECT_FALSE(PreviewChange(nullptr, "{}", c));
  EXPECT_FALSE(PreviewChange(std::make_shared<PreviewTool>(false, true, false), "{}", c));
  EXPECT_FALSE(PreviewChange(std::make_shared<PreviewTool>(false, false, true), "{}", c));
  EXPECT_TRUE(PreviewChange(std::make_shared<PreviewTool>(false, false, false), "{}", c));
  EXPECT_EQ(c.Path, "a.txt");
}

// The catalogue is shared by the whole test binary, so only the two probes' presence and the
// strict name order are checked. Registering a duplicate aborts with the message, and the death
// test runs it in a child process, so this process's catalogue is untouched.
TEST(BuiltinCatalogueTest, SortedLookupAndDuplicateStops) {
  RegisterBuiltin(std::make_shared<FakeTool>("zz_probe", ""));
  RegisterBuiltin(std::make_shared<FakeTool>("aa_probe", ""));
  auto all = Builtins();
  ASSERT_GE(all.size(), 2u);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1]->Name(), all[i]->Name());
  EXPECT_NE(LookupBuiltin("aa_probe"), nullptr);
  EXPECT_EQ(LookupBuiltin("AA_probe"), nullptr);
  EXPECT_DEATH(RegisterBuiltin(std::make_shared<FakeTool>("zz_probe", "")),
               "tool: duplicate built-in zz_probe");
}

// A background context carries no callback; the context returned by WithProgress carries one, and
// calling it reaches the lambda.
TEST(ProgressTest, CarriedByContext) {
  EXPECT_FALSE(ProgressFrom(base::Context::Background()));
  std::vector<std::string> lines;
  auto ctx = WithProgress(base::Context::Background(),
                          [&](std::string_view l) { lines.emplace_back(l); });
  auto fn = ProgressFrom(ctx);
  ASSERT_TRUE(fn);
  fn("line 1");
  EXPECT_EQ(lines, std::vector<std::string>{"line 1"});
}

}  // namespace
}  // namespace tarnwick::tool
