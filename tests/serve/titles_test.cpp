/*
 * Tests session titles. It covers cleanTitle, the 50-code-point cut in previewTitle, and
 * titleCache, which persists a JSON map under the given root keyed by log file name with a title
 * and a mod value. It also covers generateTitle, titleProviderFor and titlesAllowedFor against the
 * fixture's fake model endpoint. The cache tests check the on-disk format, the file mode, that the
 * file is read once per instance, and recovery from a file that will not decode.
 */
#include "serve/titles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "config/load.h"
#include "serve_fixture.h"
#include "support/chat_script.h"

namespace tarnwick::serve {
namespace {

using testutil::ServeTest;

// Whitespace is trimmed, then one quote pair is removed only when both ends hold the same quote
// character. A lone quote or mismatched quotes stay as given, and the inner text is trimmed too.
TEST(CleanTitle, DropsOnePairOfSurroundingQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"Fix the parser\"", "Fix the parser"},
      {"'Fix the parser'", "Fix the parser"},
      {"  \" spaced inside \"  \n", "spaced inside"},
      {"\"", "\""},
      {"'", "'"},
      {"\"mixed'", "\"mixed'"},
      {"\"\"", ""},
      {"plain title", "plain title"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanTitle(in), want) << in;
}

// Length counts code points, not bytes. Fifty x's stay whole, while 60 y's become 47 y's plus
// "...", 50 in all. Fifty-one two-byte "é" are cut the same way, to 47 of them plus "...".
TEST(PreviewTitle, CutsPastFiftyCodePoints) {
  std::string fifty(50, 'x');
  std::string sixty(60, 'y');
  std::string accents;
  for (int i = 0; i < 51; ++i) accents += "é";
  std::string accents47;
  for (int i = 0; i < 47; ++i) accents47 += "é";
  EXPECT_EQ(previewTitle(fifty), fifty);
  EXPECT_EQ(previewTitle(sixty), std::string(47, 'y') + "...");
  EXPECT_EQ(previewTitle(accents), accents47 + "...");
  EXPECT_EQ(previewTitle(""), "");
}

class TitleCacheTest : public ::testing::Test {
 protected:
  std::string file() const { return tmp_.path(".session-titles.json"); }
  tarnwick::testing::TempTree tmp_;
};

TEST_F(TitleCacheTest, WritesACompactSortedFileWithMode0644) {
  titleCache c(tmp_.root());
  c.put("b.jsonl", "B <&>", 2);
  c.put("a.jsonl", "A", 1);
  EXPECT_EQ(tarnwick::testing::TempTree::read(file()),
            R"({"a.jsonl":{"title":"A","mod":1},"b.jsonl":{"title":"B \u003c\u0026\u003e","mod":2}})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(c.get("a.jsonl", 1), std::optional<std::string>("A"));
  // get() returns a title only when the stored mod equals the one asked for.
  EXPECT_EQ(c.get("a.jsonl", 2), std::nullopt);  // the log changed since
  EXPECT_EQ(c.get("c.jsonl", 1), std::nullopt);

  // A fresh cache on the same root reads back what the first one wrote.
  titleCache again(tmp_.root());
  EXPECT_EQ(again.get("b.jsonl", 2), std::optional<std::string>("B <&>"));
}

TEST_F(TitleCacheTest, TheFileIsReadOnce) {
  tmp_.write(".session-titles.json", R"({"a.jsonl":{"title":"A","mod":1}})");
  titleCache c(tmp_.root());
  EXPECT_EQ(c.get("a.jsonl", 1), std::optional<std::string>("A"));
  tmp_.write(".session-titles.json", R"({"a.jsonl":{"title":"changed","mod":1}})");
  // The instance loaded the file on its first use and does not see later edits on disk.
  EXPECT_EQ(c.get("a.jsonl", 1), std::optional<std::string>("A"));
}

TEST_F(TitleCacheTest, AFileThatDoesNotDecodeLeavesItEmptyAndIsRewritten) {
  // These cases are bad JSON, a wrong title type, a wrong mod type and a top-level array. Each
  // leaves the cache empty, and the next put overwrites the file with only the new entry.
  const std::string broken[] = {
      "{not json",
      R"({"a.jsonl":{"title":5,"mod":1}})",
      R"({"a.jsonl":{"title":"A","mod":"1"}})",
      R"(["a.jsonl"])",
  };
  for (const std::string& text : broken) {
    tmp_.write(".session-titles.json", text);
    titleCache c(tmp_.root());
    EXPECT_EQ(c.get("a.jsonl", 1), std::nullopt) << text;
    c.put("b.jsonl", "B", 3);
    EXPECT_EQ(tarnwick::testing::TempTree::read(file()), R"({"b.jsonl":{"title":"B","mod":3}})")
        << text;
  }
}

TEST_F(TitleCacheTest, KeysMatchWithoutRegardToCase) {
  // Field names match regardless of case, so "TITLE" and "Mod" are read.
  tmp_.write(".session-titles.json", R"({"a.jsonl":{"TITLE":"A","Mod":7}})");
  titleCache c(tmp_.root());
  EXPECT_EQ(c.get("a.jsonl", 7), std::optional<std::string>("A"));
}

class GenerateTitle : public ServeTest {
 protected:
  std::shared_ptr<provider::Provider> Prov() {
    // The user config makes zelk's model the default, and the title provider is built from that
    // loaded config.
    tmp_.write("xdg/tarnwick/config.toml",
               "default_model = \"zelk/qwen/qwen3.6-35b\"\n" +
                   Provider("zelk", "qwen/qwen3.6-35b"));
    auto cfg = config::Load();
    EXPECT_TRUE(cfg);
    return cfg ? titleProviderFor(*cfg) : nullptr;
  }
};

TEST_F(GenerateTitle, SendsTheFixedRequestAndCleansTheAnswer) {
  auto prov = Prov();
  ASSERT_TRUE(prov);
  EXPECT_EQ(prov->Name(), "zelk");
  Answer("zelk", "\"Kestrel Facts\"");
  std::string longMessage;
  // 310 "ü" exceed the limit, so the user message is expected cut to 300 of them plus "...".
  for (int i = 0; i < 310; ++i) longMessage += "ü";
  EXPECT_EQ(generateTitle(base::Context(), prov.get(), longMessage), "Kestrel Facts");
  auto sent = ChatRequests("zelk");
  ASSERT_EQ(sent.size(), 1u);
  auto body = base::ParseJson(sent[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "qwen/qwen3.6-35b");
  ASSERT_EQ((*body)["messages"].size(), 2u);
  EXPECT_EQ((*body)["messages"][0]["role"], "system");
  EXPECT_EQ((*body)["messages"][0]["content"], std::string(kTitleSystemPrompt));
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "ü";
  EXPECT_EQ((*body)["messages"][1]["content"], cut + "...");
  // The fixed request uses temperature 0 and a 20-token limit, which may be sent under either
  // field name, and carries no tools.
  EXPECT_EQ(body->value("temperature", 0.0), 0.0);
  bool limited = body->value("max_tokens", 0) == 20 || body->value("max_completion_tokens", 0) == 20;
  EXPECT_TRUE(limited) << sent[0].body;
  EXPECT_FALSE(body->contains("tools"));
}

TEST_F(GenerateTitle, FailuresAndBlankMessagesGiveNothing) {
  auto prov = Prov();
  ASSERT_TRUE(prov);
  // A blank message or a null provider returns "" without sending anything, as the empty request
  // list shows. An HTTP 400 answer also gives "".
  EXPECT_EQ(generateTitle(base::Context(), prov.get(), " \n\t "), "");
  EXPECT_EQ(generateTitle(base::Context(), nullptr, "hello"), "");
  EXPECT_TRUE(ChatRequests("zelk").empty());
  model_.Route("POST", testutil::ChatPath("zelk"), [](const testsupport::RecordedRequest&) {
    return testsupport::HTTPError(400, "bad");
  });
  EXPECT_EQ(generateTitle(base::Context(), prov.get(), "hello"), "");
}

TEST_F(GenerateTitle, NoProviderWithoutTheTitleModel) {
  WriteConfig();
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  // The preset "zelk" has no key here; a provider is still made, but p1 is served.
  auto prov = titleProviderFor(*cfg);
  if (prov) EXPECT_FALSE(titlesAllowedFor(*cfg, "", prov->Name()));
  // The cases show titles allowed when the named provider is the one serving the model ref. They
  // are refused for zelk when p2 serves.
  EXPECT_FALSE(titlesAllowedFor(*cfg, "p2/m2", "zelk"));
  EXPECT_TRUE(titlesAllowedFor(*cfg, "p2/m2", "p2"));
}

}  // namespace
}  // namespace tarnwick::serve
