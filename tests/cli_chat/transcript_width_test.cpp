// What the chat draws into its transcript is laid out for the columns the transcript has
// (the terminal's less the scrollbar's in viewport mode), so the view never wraps it a
// second time; and a stored conversation with a huge message is replayed in proportion to
// the screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "chat_events.h"
#include "cli/chat/transcript.h"
#include "i18n/language.h"
#include "skill/skill.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::cli {
namespace {

using chattest::textEvent;
using event::Kind;

class TranscriptWidth : public chattest::ChatEvents {
 protected:
  // Every line of the slots from `from` on fits in w columns, and the view shows exactly
  // those lines: it did not have to wrap any of them.
  void expectLaidOutAt(const chatTUI& m, size_t from, int w, const std::string& what) {
    size_t lines = 0;
    for (size_t i = from; i < m.transcript.size(); ++i) {
      for (const std::string& line : style::SplitLines(m.transcript[i])) {
        EXPECT_LE(style::Width(line), w) << what << ": " << line;
        ++lines;
      }
    }
    size_t before = 0;
    for (size_t i = 0; i < from; ++i) before += style::SplitLines(wrapTranscript(m.transcript[i], w)).size();
    EXPECT_EQ(m.wrappedLines.size() - before, lines) << what << ": the view wrapped lines again";
  }
};

TEST_F(TranscriptWidth, AnswersCardsAndListingsFitBesideTheScrollbar) {
  const std::string cjk =
      "这是一个很长的中文段落，用来检查换行是否在正确的宽度上进行，而不会在每隔一行留下一个孤零零的字。"
      "这是一个很长的中文段落，用来检查换行是否在正确的宽度上进行。";
  for (int width : {40, 41, 80, 101}) {
    const int w = width - 1;
    const std::string at = " at " + std::to_string(width);
    // A streamed answer, while it streams and once it ends.
    auto& m = start(false, width);
    feed(textEvent(Kind::kText, cjk + "\n\n# 标题\n\n- " + cjk + "\n\n"));
    expectLaidOutAt(m, 0, w, "streamed answer" + at);
    feed(textEvent(Kind::kText, "| a | b |\n|---|---|\n| " + cjk + " | x |"));
    feed(textEvent(Kind::kMessage));
    expectLaidOutAt(m, 0, w, "answer" + at);
    // No line of the paragraph holds a lone character while others are full.
    for (const std::string& line : m.wrappedLines) {
      const std::string plain = style::Strip(line);
      const std::string_view text = base::TrimSpace(plain);
      if (!text.empty()) EXPECT_GT(style::Width(text), 2) << "a lone character" << at;
    }
    // A tool card with a long command, and the /help listing with a long skill row.
    const size_t cardAt = m.transcript.size();
    event::Event call = chattest::toolEvent(Kind::kToolDispatch, "t1");
    call.Tool.Args = R"({"command":")" + std::string(200, 'x') + R"("})";
    feed(call);
    expectLaidOutAt(m, cardAt, w, "tool card" + at);
    const size_t helpAt = m.transcript.size();
    m.skills = {skill::Skill{.Name = "imagine", .Description = std::string(300, 'd')}};
    m.showHelp();
    m.layout();
    // Each command's row, its description cut with "…", stays on its line.
    int rows = 0;
    for (const std::string& line : style::SplitLines(m.transcript.at(helpAt))) {
      if (!style::Strip(line).starts_with("  /")) continue;
      EXPECT_LE(style::Width(line), w) << "/help" << at << ": " << line;
      ++rows;
    }
    EXPECT_GT(rows, 10) << at;
    const std::string imagine = style::Strip(m.transcript.at(helpAt)).substr(style::Strip(m.transcript.at(helpAt)).find("/imagine"));
    EXPECT_EQ(style::Width(imagine.substr(0, imagine.find('\n'))) + 2, w) << "the skill row fills the transcript" << at;
  }
}

TEST_F(TranscriptWidth, NativeScrollbackUsesTheWholeWidth) {
  auto& m = start(true, 40);
  EXPECT_EQ(m.transcriptWidth(), 40);
  auto& v = start(false, 40);
  EXPECT_EQ(v.transcriptWidth(), 39);
  EXPECT_EQ(v.viewport.Width(), 39);
}

// A stored answer far larger than the screen shows its first lines up to a size in
// proportion to the screen and says how many lines it left out.
TEST_F(TranscriptWidth, AHugeStoredMessageIsReplayedCut) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += (i ? "\n" : "") + fmt::format("line {:05d}", i);
  for (const bool native : {false, true}) {
    chatTUI m(chatTUI::options{.nativeScrollback = native});
    m.history = {provider::Message{.Role = std::string(provider::kRoleUser), .Content = provider::Content("go")},
                 provider::Message{.Role = std::string(provider::kRoleAssistant), .Content = provider::Content(text)}};
    m.Update(tui::WindowSizeMsg{80, 24});
    ASSERT_EQ(m.transcript.size(), 1u);
    const std::string& shown = m.transcript[0];
    EXPECT_LT(shown.size(), m.replayLimit() + 4096);
    // 40 screens of 80 x 24 is 76,800 bytes: 6,981 lines of eleven bytes fit.
    EXPECT_NE(shown.find("line 06980"), std::string::npos);
    EXPECT_EQ(shown.find("line 06981"), std::string::npos);
    EXPECT_NE(shown.find("… 3019 more lines of this message not shown"), std::string::npos);
  }
  // A message that fits is replayed whole.
  chatTUI m;
  m.history = {provider::Message{.Role = std::string(provider::kRoleAssistant), .Content = provider::Content("short")}};
  m.Update(tui::WindowSizeMsg{80, 24});
  EXPECT_EQ(m.transcript.back().find("not shown"), std::string::npos);
}

TEST_F(TranscriptWidth, TheReplayCutLineFollowsTheCatalogue) {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += (i ? "\n" : "") + fmt::format("line {:05d}", i);
  i18n::setLanguage("zh");
  struct Restore {
    ~Restore() { i18n::setLanguage("en"); }
  } restore;
  chatTUI m;
  m.history = {provider::Message{.Role = std::string(provider::kRoleAssistant), .Content = provider::Content(text)}};
  m.Update(tui::WindowSizeMsg{80, 24});
  ASSERT_FALSE(m.transcript.empty());
  const std::string& shown = m.transcript.back();
  EXPECT_NE(shown.find("… 此消息另有 3019 行未显示"), std::string::npos) << shown.substr(shown.size() - 200);
  EXPECT_EQ(shown.find("not shown"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::cli
