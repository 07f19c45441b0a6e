/*
 * Tests SanitizeToolPairing and closeTruncatedJSON through tables. Small builders make user,
 * assistant and tool messages. Each case's output is compared with the expected list message by
 * message, using MarshalMessage, so a difference in any serialized field counts: ID, name or
 * content. A separate test checks that truncated tool arguments are repaired in the returned
 * messages while the caller's vector keeps its original text.
 */
#include <gtest/gtest.h>

#include "provider/sanitize.h"

namespace tarnwick::provider {
namespace {

Message user(std::string text) {
  Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

Message assistant(std::vector<ToolCall> calls) {
  Message m;
  m.Role = "assistant";
  m.ToolCalls = std::move(calls);
  return m;
}

// The name defaults to "t", so only cases that care about the tool name pass one.
Message result(std::string id, std::string text, std::string name = "t") {
  Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  m.Content = std::move(text);
  return m;
}

// This is the expected shape of a synthesized result for a call that got no answer: it takes the
// call's ID and name, and its content is kNoResultPlaceholder.
Message placeholderFor(const ToolCall& tc) {
  Message m = result(tc.ID, kNoResultPlaceholder, tc.Name);
  return m;
}

TEST(SanitizeToolPairingTest, Table) {
  ToolCall a{"a", "read", "{}"}, b{"b", "grep", "{}"};
  // dup1 and dup2 share the ID "x", so their results cannot be matched by ID. The shared-ids case
  // expects the first two results after the call to be retagged "x" in call order, keeping their
  // own names and content, while the third result is dropped.
  ToolCall dup1{"x", "one", "{}"}, dup2{"x", "two", "{}"};
  struct Case {
    const char* name;
    std::vector<Message> in;
    std::vector<Message> want;
  } cases[] = {
      {"trailing calls gain placeholders",
       {user("q"), assistant({a, b})},
       {user("q"), assistant({a, b}), placeholderFor(a), placeholderFor(b)}},
      {"orphan tool message removed",
       {user("q"), result("a", "r"), user("again")},
       {user("q"), user("again")}},
      {"results reordered to call order, strays dropped",
       {assistant({a, b}), result("zz", "stray"), result("b", "rb"), result("a", "ra"), user("n")},
       {assistant({a, b}), result("a", "ra"), result("b", "rb"), user("n")}},
      {"later duplicate result wins",
       {assistant({a}), result("a", "first"), result("a", "second")},
       {assistant({a}), result("a", "second")}},
      {"shared ids pair by position",
       {assistant({dup1, dup2}), result("p", "r1", "n1"), result("q", "r2", "n2"), result("r", "r3")},
       {assistant({dup1, dup2}), result("x", "r1", "n1"), result("x", "r2", "n2")}},
      {"missing result by position gets placeholder",
       {assistant({ToolCall{"", "one", "{}"}, ToolCall{"c", "two", "{}"}}), result("p", "r1")},
       {assistant({ToolCall{"", "one", "{}"}, ToolCall{"c", "two", "{}"}}), result("", "r1"),
        placeholderFor(ToolCall{"c", "two", "{}"})}},
      {"no tool calls: unchanged less tool messages",
       {user("a"), result("a", "x"), user("b")},
       {user("a"), user("b")}},
  };
  // The size is asserted first so that the loop below never indexes past the end of c.want.
  for (const auto& c : cases) {
    auto got = SanitizeToolPairing(c.in);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      // Comparing marshaled text checks every serialized field at once, and the case name and
      // index locate a mismatch.
      EXPECT_EQ(MarshalMessage(got[i]), MarshalMessage(c.want[i])) << c.name << " #" << i;
    }
  }
}

// The first call's arguments stop inside a string, the second are empty, and the third are already
// valid JSON.
TEST(SanitizeToolPairingTest, RepairsTruncatedArgumentsOnACopy) {
  std::vector<Message> in = {assistant({{"a", "write", R"({"path":"x","content":"hel)"},
                                        {"b", "read", ""},
                                        {"c", "read", R"({"ok":true})"}}),
                             result("a", "r"), result("b", "r"), result("c", "r")};
  auto out = SanitizeToolPairing(in);
  // The cut string "hel" gets its closing quote and the object its closing brace.
  EXPECT_EQ(out[0].ToolCalls[0].Arguments, R"({"path":"x","content":"hel"})");
  // Empty arguments stay empty rather than becoming "{}".
  EXPECT_EQ(out[0].ToolCalls[1].Arguments, "");
  EXPECT_EQ(out[0].ToolCalls[2].Arguments, R"({"ok":true})");
  EXPECT_EQ(in[0].ToolCalls[0].Arguments, R"({"path":"x","content":"hel)");  // input untouched
}

// The cases cover several rules. Open strings are closed. A trailing comma is dropped together
// with the white space after it. A key with a colon but no value gets null. A key without its
// colon, or a closer that does not match, turns the whole text into "{}". An escaped quote does
// not end a string.
TEST(CloseTruncatedJSONTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"path":"a.txt","content":"hel)", R"({"path":"a.txt","content":"hel"})"},
      {R"({"a":1,)", R"({"a":1})"},
      {"{\"a\":1,  \n", R"({"a":1})"},
      {R"({"a":)", R"({"a":null})"},
      {R"({"a")", "{}"},                       // key without its colon
      {R"({"a":[1,2})", "{}"},                 // mismatched closer
      {R"({"list":[{"x":"y)", R"({"list":[{"x":"y"}]})"},
      {R"({"s":"ends with \)", R"({"s":"ends with "})"},  // dangling escape dropped
      {R"({"s":"quote \" inside)", R"({"s":"quote \" inside"})"},
      {R"([1, 2)", "[1, 2]"},
      {"{\"a\":1 ", "{\"a\":1 }"},            // trailing white space kept
  };
  for (const auto& c : cases) EXPECT_EQ(closeTruncatedJSON(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tarnwick::provider
