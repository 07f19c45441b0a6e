// The prompt-cache shape: hashes of the stable prompt front and the reasons it changed.
#include "agent/prefix_shape.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"

namespace tarnwick::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds a tool schema whose description and parameters default to "d" and an object schema, so
// each case sets only the fields it compares.
provider::ToolSchema schema(std::string name, std::string desc = "d",
                            std::string params = R"({"type":"object"})") {
  return provider::ToolSchema{std::move(name), std::move(desc), std::move(params)};
}

// The expected value for the empty string pins the hashing itself. shortHash quotes its text as
// JSON before hashing, which is why it differs from shortHashJSON of the same bare text. The
// result is always 16 characters long.
TEST(PrefixShape, ShortHashIsTheFrontOfSha256OverJson) {
  EXPECT_EQ(shortHash(""), "12ae32cb1ec02d01");
  // The text is hashed in its quoted, HTML-safe JSON form.
  EXPECT_EQ(shortHash("a<b"), shortHashJSON("\"a\\u003cb\""));
  EXPECT_NE(shortHash("a"), shortHashJSON("a"));
  EXPECT_EQ(shortHash("x").size(), 16u);
}

// "a" appears twice with descriptions "2" and "1", and the sorted list puts "1" first, so ties on
// name are ordered by description. Both input orders then give the same tools and prefix hashes.
TEST(PrefixShape, NormalisesToolOrderAndParameterSpacing) {
  std::vector<provider::ToolSchema> one = {schema("b"), schema("a", "2"), schema("a", "1")};
  std::vector<provider::ToolSchema> two = {schema("a", "1"), schema("b"), schema("a", "2")};
  auto sorted = normalizeToolSchemas(one);
  EXPECT_EQ(sorted[0].Description, "1");
  EXPECT_EQ(sorted[2].Name, "b");
  EXPECT_EQ(one[0].Name, "b") << "the caller's list is not changed";
  PrefixShape s1 = CaptureShape("sys", one, 0);
  PrefixShape s2 = CaptureShape("sys", two, 0);
  EXPECT_EQ(s1.ToolsHash, s2.ToolsHash);
  EXPECT_EQ(s1.PrefixHash, s2.PrefixHash);

  EXPECT_EQ(
      encodeToolSchemas({schema("t", "<d>", "{ \"type\" : \"object\",\n \"x\": \"a&b\" }")}),
      R"([{"name":"t","description":"\u003cd\u003e","parameters":{"type":"object","x":"a\u0026b"}}])");
  EXPECT_EQ(encodeToolSchemas({schema("t", "", "")}),
            R"([{"name":"t","description":"","parameters":null}])");
  EXPECT_EQ(encodeToolSchemas({}), "[]");
}

// PrefixHash covers a JSON object in which the encoded tools are a quoted string rather than
// nested JSON.
TEST(PrefixShape, CaptureFillsEveryField) {
  std::vector<provider::ToolSchema> tools = {schema("read")};
  std::string t = encodeToolSchemas(tools);
  PrefixShape s = CaptureShape("be brief", tools, 3);
  EXPECT_EQ(s.SystemHash, shortHash("be brief"));
  EXPECT_EQ(s.ToolsHash, shortHash(t));
  EXPECT_EQ(s.PrefixHash,
            shortHashJSON("{\"system\":\"be brief\",\"tools\":" + base::JsonQuote(t) + "}"));
  EXPECT_EQ(s.LogRewriteVersion, 3);
  // Token count is the encoded byte length divided by 4 with integer division, so 43 bytes give
  // 10.
  EXPECT_EQ(s.ToolSchemaTokens, static_cast<int64_t>(t.size() / 4));
}

// Reasons always come in the order system, tools, log_rewrite. A previous shape that was never
// captured (all fields default) gives no reasons, so the first call is not reported as a change.
TEST(PrefixShape, CompareGivesReasonsInOrder) {
  std::vector<provider::ToolSchema> tools = {schema("read")};
  std::vector<provider::ToolSchema> more = {schema("read"), schema("write")};
  PrefixShape base = CaptureShape("sys", tools, 0);
  provider::Usage usage;
  usage.CacheHitTokens = 7;
  usage.CacheMissTokens = 9;
  // Every case expects the current shape's hashes and the usage token counts in the result,
  // whatever the reasons.
  struct Case {
    const char* name;
    PrefixShape previous, current;
    std::vector<std::string> reasons;
  } cases[] = {
      {"same", base, base, {}},
      {"system", base, CaptureShape("sys2", tools, 0), {"system"}},
      {"tools", base, CaptureShape("sys", more, 0), {"tools"}},
      {"rewrite", base, CaptureShape("sys", tools, 1), {"log_rewrite"}},
      {"all", base, CaptureShape("x", more, 2), {"system", "tools", "log_rewrite"}},
      {"never captured", PrefixShape{}, CaptureShape("x", more, 0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    event::CacheDiagnostics d = CompareShape(c.previous, &usage, c.current);
    EXPECT_EQ(d.PrefixChangeReasons, c.reasons);
    EXPECT_EQ(d.PrefixChanged, !c.reasons.empty());
    EXPECT_EQ(d.PrefixHash, c.current.PrefixHash);
    EXPECT_EQ(d.SystemHash, c.current.SystemHash);
    EXPECT_EQ(d.ToolsHash, c.current.ToolsHash);
    EXPECT_EQ(d.LogRewriteVersion, c.current.LogRewriteVersion);
    EXPECT_EQ(d.ToolSchemaTokens, c.current.ToolSchemaTokens);
    EXPECT_EQ(d.CacheHitTokens, 7);
    EXPECT_EQ(d.CacheMissTokens, 9);
  }
  // With no usage, both cache token counts are zero.
  event::CacheDiagnostics none = CompareShape(base, nullptr, base);
  EXPECT_EQ(none.CacheHitTokens, 0);
  EXPECT_EQ(none.CacheMissTokens, 0);
}

// Capture records a pending shape, and Complete compares it with the last completed one and then
// makes it the last.
TEST(PrefixShape, TrackerComparesWithTheLastCompletedCall) {
  ShapeTracker tracker;
  std::vector<provider::ToolSchema> tools = {schema("read")};
  tracker.Capture("sys", tools, 0);
  EXPECT_THAT(tracker.Complete(nullptr)->PrefixChangeReasons, IsEmpty()) << "first call";
  // A call that never completes leaves the last shape in place.
  tracker.Capture("other", tools, 0);
  // This capture replaces the uncompleted "other" one, so the comparison is with "sys" at version
  // 0 and only the version differs.
  tracker.Capture("sys", tools, 1);
  EXPECT_THAT(tracker.Complete(nullptr)->PrefixChangeReasons, ElementsAre("log_rewrite"));
  // Only the tool list changes here, from one schema to none.
  tracker.Capture("sys", {}, 1);
  EXPECT_THAT(tracker.Complete(nullptr)->PrefixChangeReasons, ElementsAre("tools"));
  EXPECT_TRUE(tracker.HaveLast());
}

TEST(PrefixShape, TrackerFollowsEveryChangeOfItsInputs) {
  // Captures of unchanged texts reuse the previous hashes; each capture must still give
  // what a fresh capture of its own inputs gives.
  ShapeTracker tracker;
  const std::vector<provider::ToolSchema> one = {schema("read")};
  const std::vector<provider::ToolSchema> two = {schema("read"), schema("write")};
  struct Step {
    const char* system;
    const std::vector<provider::ToolSchema>* tools;
    int64_t version;
  };
  // The steps repeat a shape, then change tools, then version, then system, and finally return to
  // "sys" after "other". This checks that no hash outlives the text it was taken from.
  for (const Step& s : std::vector<Step>{{"sys", &one, 0},
                                         {"sys", &one, 0},
                                         {"sys", &two, 0},
                                         {"sys", &one, 2},
                                         {"other", &one, 2},
                                         {"sys", &one, 2}}) {
    tracker.Capture(s.system, *s.tools, s.version);
    auto d = tracker.Complete(nullptr);
    // A fresh CaptureShape of the same inputs is the reference each tracked result must match.
    const PrefixShape want = CaptureShape(s.system, *s.tools, s.version);
    EXPECT_EQ(d->SystemHash, want.SystemHash) << s.system;
    EXPECT_EQ(d->ToolsHash, want.ToolsHash) << s.tools->size();
    EXPECT_EQ(d->PrefixHash, want.PrefixHash);
    EXPECT_EQ(d->LogRewriteVersion, s.version);
    EXPECT_EQ(d->ToolSchemaTokens, want.ToolSchemaTokens);
  }
}

}  // namespace
}  // namespace tarnwick::agent
