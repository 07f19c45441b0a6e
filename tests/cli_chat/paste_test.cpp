// Pastes into the chat input: line counts, the folding rules, image sources and paths,
// labels expanded when the prompt is sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/chat/loop.h"
#include "cli/chat/paste.h"
#include "live_chat.h"

namespace tarnwick::cli {
namespace {

using chattest::LiveChat;

// The smallest PNG: the signature and an IHDR chunk are all the sniffer looks at.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// Every break counts as one, whether it is "\r\n" or a lone "\r", and the count is breaks plus
// one. The empty paste counts zero lines. For example "\r" gives 2, "1\n2\n3\n4\n" gives 5 because
// the final break opens a fifth line, and "a\rb\r\nc" gives 3.
TEST(PastedText, LineCounts) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0}, {"a\r\nb", 2}, {"\r", 2}, {"one", 1}, {"1\n2\n3\n4\n", 5}, {"a\rb\r\nc", 3}};
  for (const auto& [text, want] : cases) EXPECT_EQ(pastedLineCount(text), want) << ::testing::PrintToString(text);
}

// A paste folds once it reaches 1000 characters or five lines. Text under both limits stays as it
// is.
TEST(PastedText, FoldingRule) {
  const std::string row(250, 'x');
  const std::vector<std::pair<std::string, bool>> cases = {
      {row + "\n" + row + "\n" + row + "\n" + row.substr(0, 246), false},  // 999 characters on 4 lines
      {std::string(999, 'x'), false},
      {std::string(1000, 'x'), true},
      {"a\nb\nc\nd", false},
      {"a\nb\nc\nd\ne", true},
      {"a\nb\nc\nd\n", true},  // the final line break counts a fifth line
  };
  // Checks the first row's arithmetic: 3×250 + 3 breaks + 246 = 999.
  ASSERT_EQ(cases[0].first.size(), 999u);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(shouldFoldPastedText(cases[i].first), cases[i].second) << i;
  }
  // Characters are code points: 999 two-byte letters go in unchanged.
  std::string wide;
  // 999 "é" take 1998 bytes but only 999 code points, so they stay unfolded, and one more reaches
  // 1000.
  for (int i = 0; i < 999; ++i) wide += "é";
  EXPECT_FALSE(shouldFoldPastedText(wide));
  EXPECT_TRUE(shouldFoldPastedText(wide + "é"));
}

// HOME is pinned so that "~" expands to a known directory. Sources are returned only when the
// whole paste consists of them. These are image data URIs (prefix case-insensitive, surrounding
// blanks trimmed), markdown images, or image paths separated by blanks or lines, with blank lines
// skipped. One other word, a non-image line, a non-image data URI or a web URL gives an empty
// list.
TEST(PastedImages, SourcesAndPaths) {
  const std::string home = "/home/tester";
  testsupport::EnvOverride env;
  env.Set("HOME", home);
  struct Case {
    std::string text;
    std::vector<std::string> sources;
  };
  const std::vector<Case> cases = {
      {"data:image/png;base64,AAAA", {"data:image/png;base64,AAAA"}},
      {"  DATA:IMAGE/gif;base64,R0lG \n", {"DATA:IMAGE/gif;base64,R0lG"}},
      {"data:text/plain;base64,aGk=", {}},
      {"![a](/x/a.png) ![b](b.webp)", {"/x/a.png", "b.webp"}},
      {"![a](/x/a.png) and more words", {}},
      {"/x/a.png\n\n  /y/B.JPG  \n", {"/x/a.png", "/y/B.JPG"}},
      {"/x/a.png\nnotes.txt", {}},
      {"/x/a.png /y/b.gif", {"/x/a.png", "/y/b.gif"}},
      {"/x/a.png", {"/x/a.png"}},
      {"look at /x/a.png", {}},
      {"https://x/a.png", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pastedImageSources(c.text), c.sources) << ::testing::PrintToString(c.text);

  // File URLs are percent-decoded, and their host and query are dropped. A bad escape or an empty
  // path gives nullopt. Quotes and a leading @ are removed, "~" is expanded and the path is
  // normalised. An unquoted path containing a blank, web URLs in any case and an empty quoted
  // string give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {"file:///srv/pics/a%20b.png", "/srv/pics/a b.png"},
      {"FILE://host/srv/x.png?x=1", "/srv/x.png"},
      {"file:///srv/bad%zz.png", std::nullopt},
      {"file://", std::nullopt},
      {"'~/pics/a b.png'", home + "/pics/a b.png"},
      {"@\"/srv/x y/a.png\"", "/srv/x y/a.png"},
      {"  @/srv//x/../y/./a.png ", "/srv/y/a.png"},
      {"/srv/x y/a.png", std::nullopt},
      {"https://x/a.png", std::nullopt},
      {"HTTP://x/a.png", std::nullopt},
      {"\"\"", std::nullopt},
      {"~/a.png", home + "/a.png"},
  };
  for (const auto& [text, want] : paths) EXPECT_EQ(pastedImagePath(text), want) << text;
  // The image extension must end the text: "/x.png/readme" and "/x/a.pngx" are rejected.
  EXPECT_FALSE(looksLikeImageSource("https://x/a.png"));
  EXPECT_TRUE(looksLikeImageSource("'~/pics/a b.png'"));
  EXPECT_FALSE(looksLikeImageSource("/x.png/readme"));
  EXPECT_FALSE(looksLikeImageSource("/x/a.pngx"));
}

class Pastes : public LiveChat {
 protected:
  // Hands the text to Update as a paste message, the way a paste from the terminal reaches the
  // model.
  void paste(const std::string& text) { model->Update(tui::Msg(tui::PasteMsg{text})); }
  /// The model with its input set up as the chat's (focused, its limits).
  chatTUI& begin() {
    // The input gets the chat's own settings, and the working directory moves to the project so
    // that relative pasted paths resolve there.
    chatTUI& m = start();
    configureChatTextarea(m.input);
    std::filesystem::current_path(project_);
    return m;
  }
  /// A real PNG with a blank in its name inside the project; its absolute path.
  std::string png() { return tmp_.write("project/shots/my shot.png", kPNG); }
  void SetUp() override {
    LiveChat::SetUp();
    cwd_ = std::filesystem::current_path();
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    LiveChat::TearDown();
  }
  std::filesystem::path cwd_;
};

// Runs the paste rules in turn. A paste below both limits goes in unchanged and leaves no block. A
// single line of 1000 characters folds as "1 lines". Each new label is appended after the existing
// input with a trailing blank, numbered from #1.
TEST_F(Pastes, TheRulesInTheirOrder) {
  chatTUI& m = begin();
  const std::string row(250, 'x');
  const std::string short999 = row + "\n" + row + "\n" + row + "\n" + row.substr(0, 246);
  paste(short999);
  EXPECT_EQ(m.input.Value(), short999) << "999 characters on 4 lines go in unchanged";
  EXPECT_TRUE(m.pastedBlocks.empty());
  m.clearInput();

  paste(std::string(1000, 'y'));
  EXPECT_EQ(m.input.Value(), "[Pasted text #1 · 1 lines] ");
  paste("a\nb\nc\nd\ne");
  EXPECT_EQ(m.input.Value(), "[Pasted text #1 · 1 lines] [Pasted text #2 · 5 lines] ");
  ASSERT_EQ(m.pastedBlocks.size(), 2u);
  EXPECT_EQ(m.pastedBlocks[1].text, "a\nb\nc\nd\ne");
}

TEST_F(Pastes, AFoldedTextAndAnImageShareTheNumbersAndExpandWhenSent) {
  chatTUI& m = begin();
  const std::string shot = png();
  paste("1\n2\n3\n4\n5\n6");
  paste("'" + shot + "'");
  ASSERT_EQ(m.input.Value(), "[Pasted text #1 · 6 lines] [image #2] ");
  ASSERT_EQ(m.pastedBlocks.size(), 2u);
  EXPECT_TRUE(m.pastedBlocks[1].image);
  EXPECT_TRUE(m.pastedBlocks[1].text.starts_with("@.tarnwick/attachments/clipboard-")) << m.pastedBlocks[1].text;
  EXPECT_TRUE(std::filesystem::exists(project_ + "/" + m.pastedBlocks[1].text.substr(1)));

  const std::string fold = "[Pasted text #1 · 6 lines]\n\n--- Begin [Pasted text #1 · 6 lines] ---\n1\n2\n3\n4\n5\n6\n"
                           "--- End [Pasted text #1 · 6 lines] ---";
  // A known text label becomes the label, a blank line and the body between Begin and End fences.
  // An image label becomes its @-reference.
  EXPECT_EQ(m.expandPastedBlocks("a [Pasted text #1 · 6 lines] b [Pasted text #1 · 6 lines] [image #2] [image #9]"),
            "a " + fold + " b " + fold + " " + m.pastedBlocks[1].text + " [image #9]")
      << "every occurrence expands; a label without a block stays as typed";
  EXPECT_EQ(m.pasteLabelsIn("x [image #2]"), std::vector<std::string>{"[image #2]"});

  server.Enqueue(testsupport::ChatTurn().Text("seen").Response());
  // The image reference is resolved on a background command before the turn starts.
  for (const tui::Msg& msg : run(key("enter"))) {
    if (msg.Is<refsResolvedMsg>()) m.Update(msg);
  }
  ASSERT_EQ(m.state, 1);
  ASSERT_TRUE(turnsDone());
  const std::string body = server.Requests().back().body;
  // The request body is JSON, so the pasted line breaks appear as escaped \n.
  EXPECT_NE(body.find(R"(--- Begin [Pasted text #1 · 6 lines] ---\n1\n2)"), std::string::npos) << body;
  EXPECT_NE(body.find("data:image/png;base64,"), std::string::npos) << "the image goes as an image part: " << body;
  // Delivering the turn's done event clears the blocks, and the next paste gets #3.
  m.Update(tui::Msg(agentEventMsg{sink->OfKind(event::Kind::kTurnDone).at(0)}));
  EXPECT_TRUE(m.pastedBlocks.empty()) << "the turn that used them drops them";
  paste("x\nx\nx\nx\nx");
  EXPECT_EQ(m.input.Value(), "[Pasted text #3 · 5 lines] ") << "numbers are never reused";
}

TEST_F(Pastes, PathsBecomeReferencesAndImagesWaitForIdle) {
  chatTUI& m = begin();
  tmp_.write("project/src/main.cpp", "int main() {}\n");
  // An existing relative file path becomes an @-reference with a trailing blank.
  paste("src/main.cpp");
  EXPECT_EQ(m.input.Value(), "@src/main.cpp ");
  m.clearInput();
  paste("main.cpp");
  EXPECT_EQ(m.input.Value(), "main.cpp") << "a bare name is no path reference";
  m.clearInput();

  // While the approval banner is open the file path still becomes a reference.
  m.pendingApproval = event::Approval{};
  // The "./" prefix is dropped from the reference.
  paste("./src/main.cpp");
  EXPECT_EQ(m.input.Value(), "@src/main.cpp ");
  paste("1\n2\n3\n4\n5");
  EXPECT_EQ(m.input.Value(), "@src/main.cpp 1\n2\n3\n4\n5") << "a dialog takes long pastes unfolded";
  m.pendingApproval.reset();
  m.clearInput();

  // During a turn an image path is a reference, not an attachment.
  const std::string shot = png();
  // In state 1 a pasted image path gives an @-reference with its absolute path, and no block is
  // made.
  m.state = 1;
  paste("\"" + shot + "\"");
  EXPECT_EQ(m.input.Value(), "@" + shot + " ");
  EXPECT_TRUE(m.pastedBlocks.empty());
  m.state = 0;
  m.clearInput();
  paste("\"" + shot + "\"");
  EXPECT_EQ(m.input.Value(), "[image #1] ");
  // An image that cannot be saved is reported and its text is not inserted.
  m.clearInput();
  // The name ends in .png but the content is not a PNG. Saving fails, a "paste image" notice is
  // added, and the input stays empty.
  tmp_.write("project/fake.png", "not an image");
  paste(project_ + "/fake.png");
  EXPECT_EQ(m.input.Value(), "");
  EXPECT_TRUE(last().starts_with("  · paste image: ")) << last();
}

}  // namespace
}  // namespace tarnwick::cli
