// A streamed answer drawn piece by piece must look exactly as if the whole flushable
// text were rendered again on every delta: same transcript text, same wrapped lines. The
// answers mix what can join across a blank line (fences, lists, indented code, display
// math, link definitions, stray backticks) with what cannot, and are fed in many splits.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "chat_events.h"
#include "cli/chat/stream.h"
#include "cli/chat/transcript.h"
#include "cli/render/md.h"

namespace tarnwick::cli {
namespace {

using chattest::textEvent;
using event::Kind;

// The answer as the screen showed it when every new paragraph break rendered the whole
// flushable prefix again: the prefix rendered when it grew (nothing while it renders
// empty), and at the message's end the whole text (its raw text when that renders empty).
struct wholeRendering {
  explicit wholeRendering(int width) : r(width) {}
  void delta(std::string_view pending) {
    const std::string prefix = flushableMarkdownPrefix(pending);
    if (prefix.size() <= flushed) return;
    std::string out = r.Render(prefix);
    if (out.empty()) return;
    flushed = prefix.size();
    set(std::move(out));
  }
  void end(std::string_view pending) {
    std::string out = r.Render(pending);
    set(out.empty() ? std::string(pending) : std::move(out));
  }
  void set(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    shown = std::move(out);
    any = true;
  }
  mdRenderer r;
  size_t flushed = 0;
  std::string shown;
  bool any = false;
};

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "\n" : "") + v[i];
  return s;
}

const char* const kAnswers[] = {
    // Paragraphs, headings, a rule, a quote, emphasis and inline code.
    "# Title\n\nFirst paragraph with **bold** and *italic* and `code`.\n\nSecond\nline of it.\n\n---\n\n"
    "> quoted\n> text\n\n> another quote\n\n## Sub\n\nSetext\n===\n\nend",
    // A fence spanning blank lines, a tilde fence, an unclosed fence at the end.
    "Intro\n\n```python\ndef f():\n\n    return 1\n\n\n```\n\nBetween\n\n~~~\nx\n\ny\n~~~\n\nAfter\n\n```\nopen\n\nstill",
    // Tables, one right after a paragraph line.
    "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n\ntext\n| h1 | h2 |\n|----|----|\n| long cell text here | x |\n\n"
    "| only | header |\n|---|---|\n\nafter table",
    // Lists: tight, loose across blank lines, ordered with gaps, nested, continued items.
    "- one\n- two\n\n- three after a gap\n\n  continued in item\n\n1. first\n\n2. second\n\n3. third\n\n"
    "para\n\n- a\n  - nested\n\n    nested para\n- b\n\n* star\n\n+ plus\n\nend",
    // Indented code with blank lines, HTML blocks, a comment spanning blank lines.
    "text\n\n    code 1\n\n    code 2\n\n\n    code 3\n\nafter\n\n<div>\nhtml\n</div>\n\n<!-- c\n\nstill comment\n-->\n\nlast",
    // Math: inline, display over blank lines, LaTeX delimiters, an unclosed display.
    "Euler $e^{i\\pi}+1=0$ inline.\n\n$$\na^2\n\n+ b^2\n$$\n\n\\[\nx\n\ny\n\\]\n\nthen \\(z\\) and $$ open\n\nnever\n\nclosed",
    // A stray backtick keeps the pre-passes in code across later paragraphs.
    "a stray ` here\n\n$$ not math $$\n\n**粗体。**后\n\nmore ` closes\n\n\\(x\\)\n\nend",
    // Link reference definitions before and after their use.
    "see [one] and [two]\n\n[one]: http://example.com/1\n\nmiddle [one]\n\n[two]: http://example.com/2 \"t\"\n\nend [two]",
    // CJK bold after punctuation, long wrapping paragraphs.
    "**中文，**加粗\n\n这是一个很长的中文段落，用来检查换行是否在正确的宽度上进行，而不会在每隔一行留下一个孤零零的字。"
    "这是一个很长的中文段落，用来检查换行。\n\n"
    "A long English paragraph that keeps going well past the width of the terminal so that it has to wrap "
    "over several lines, with words of varied lengths and punctuation, to see the breaks stay put.\n\nfin",
    // Blank-ish lines, trailing spaces, CR line ends, many blank lines in a row.
    "\n\n  \nfirst\r\n\r\nsecond  \n\n\n\n\nthird\n \n\t\nfourth\n",
};

// Splits text into pieces: fixed sizes, random sizes, and cuts at every line end.
std::vector<std::vector<std::string>> splits(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  for (size_t n : {size_t{1}, size_t{3}, size_t{64}, text.size()}) {
    std::vector<std::string> v;
    for (size_t at = 0; at < text.size(); at += n) v.push_back(text.substr(at, n));
    out.push_back(std::move(v));
  }
  for (unsigned seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> v;
    for (size_t at = 0; at < text.size();) {
      const size_t n = std::uniform_int_distribution<size_t>(1, 40)(rng);
      v.push_back(text.substr(at, n));
      at += n;
    }
    out.push_back(std::move(v));
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    nl = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(at, nl - at));
    at = nl;
  }
  out.push_back(std::move(lines));
  return out;
}

class StreamFrames : public chattest::ChatEvents {
 protected:
  // After each piece, and after the message's end, the transcript and its wrapped lines
  // equal the reference's.
  void expectSameFrames(const std::vector<std::string>& pieces, int width, const std::string& label) {
    auto& m = start(false, width);
    wholeRendering ref(width - 1);
    std::string pending;
    for (size_t i = 0; i <= pieces.size(); ++i) {
      if (i == pieces.size()) {
        feed(textEvent(Kind::kMessage));
        ref.end(pending);
      } else {
        pending += pieces[i];
        feed(textEvent(Kind::kText, pieces[i]));
        ref.delta(pending);
      }
      const std::string want = ref.any ? ref.shown : "";
      ASSERT_EQ(joined(m.transcript), want) << label << " after piece " << i;
      ASSERT_EQ(joined(m.wrappedLines), ref.any ? wrapTranscript(want, width - 1) : "")
          << label << " after piece " << i;
    }
  }
};

TEST_F(StreamFrames, PieceByPieceEqualsTheWholeRenderingInEverySplit) {
  for (bool color : {false, true}) {
    for (size_t a = 0; a < std::size(kAnswers); ++a) {
      const auto all = splits(kAnswers[a]);
      for (size_t s = 0; s < all.size(); ++s) {
        colorEnabled = color;
        expectSameFrames(all[s], 60, "answer " + std::to_string(a) + " split " + std::to_string(s) +
                                         (color ? " in colour" : ""));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(StreamFrames, AllAnswersAsOneStream) {
  std::string text;
  for (const char* a : kAnswers) text += std::string(a) + "\n\n";
  for (const auto& pieces : splits(text)) {
    expectSameFrames(pieces, 100, "joined answers");
    if (HasFatalFailure()) return;
  }
}

// Finished blocks are drawn once: a long answer of one-line paragraphs leaves each in a
// slot of its own that later deltas do not touch.
TEST_F(StreamFrames, FinishedParagraphsAreNotRenderedAgain) {
  auto& m = start(false, 80);
  for (int i = 0; i < 50; ++i) feed(textEvent(Kind::kText, "para " + std::to_string(i) + "\n\n"));
  ASSERT_GE(m.transcript.size(), 40u);
  const std::string first = m.transcript[0];
  const std::string middle = m.transcript[20];
  feed(textEvent(Kind::kText, "tail\n\n"));
  EXPECT_EQ(m.transcript[0], first);
  EXPECT_EQ(m.transcript[20], middle);
  EXPECT_GT(m.answerState.committed, 0u);
  std::string all;
  for (int i = 0; i < 50; ++i) all += "para " + std::to_string(i) + "\n\n";
  wholeRendering ref(79);
  ref.delta(all + "tail\n\n");
  EXPECT_EQ(joined(m.transcript), ref.shown);
}

// A width change while the answer streams renders every finished block again at the new
// width, as the whole rendering would.
TEST_F(StreamFrames, AResizeRendersTheFinishedBlocksAgain) {
  auto& m = start(false, 100);
  const std::string text =
      "A paragraph long enough to wrap differently at forty columns than at a hundred, surely.\n\n"
      "# Heading\n\n| a | b |\n|---|---|\n| cell | another cell |\n\n---\n\nlast\n\n";
  std::string pending;
  for (size_t at = 0; at < text.size(); at += 7) {
    pending += text.substr(at, 7);
    feed(textEvent(Kind::kText, text.substr(at, 7)));
    if (at == 70) {
      m.Update(tui::Msg(tui::WindowSizeMsg{40, 24}));
    }
  }
  wholeRendering ref(39);
  ref.delta(pending);
  EXPECT_EQ(joined(m.transcript), ref.shown);
  EXPECT_EQ(joined(m.wrappedLines), wrapTranscript(ref.shown, 39));
}

// A notice drawn while the answer streams stays below the answer's lines so far; the
// answer's later blocks go above it, in order.
TEST_F(StreamFrames, ANoticeDuringTheStreamStaysBelowTheAnswer) {
  auto& m = start(false, 80);
  feed(textEvent(Kind::kText, "one\n\ntwo\n\n"));
  m.notice("copied");
  m.layout();
  feed(textEvent(Kind::kText, "three\n\nfour\n\n"));
  feed(textEvent(Kind::kMessage));
  ASSERT_FALSE(m.transcript.empty());
  EXPECT_EQ(m.transcript.back(), "  · copied");
  std::vector<std::string> answer(m.transcript.begin(), m.transcript.end() - 1);
  EXPECT_EQ(joined(answer), "one\n\ntwo\n\nthree\n\nfour");
  std::string whole;
  for (size_t i = 0; i < m.transcript.size(); ++i) whole += (i ? "\n" : "") + m.transcript[i];
  EXPECT_EQ(joined(m.wrappedLines), wrapTranscript(whole, 79));
}

}  // namespace
}  // namespace tarnwick::cli
