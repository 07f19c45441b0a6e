/*
 * Wraps or tab-expands styled text without splitting escapes or clusters. LineWriter is the only
 * output sink: it tracks the column and the SgrState of every SGR written, so newline() can reset
 * at each line end and reopen the active attributes on the next line. WordWrapper buffers a word's
 * segments and the blanks before it, then decides word by word whether it fits on the current
 * line. HardWrap breaks before any cluster that would overflow, and ExpandTabs only replaces tabs.
 * A tab advances to the next multiple of kTabStop counted from the current column.
 */
#include "style/wrap.h"

#include <vector>

#include "style/sgr.h"
#include "style/width.h"

namespace tarnwick::style {
namespace {

constexpr int kTabStop = 4;

bool isNewline(const Segment& s) { return s.text == "\n" || s.text == "\r\n"; }
bool isTab(const Segment& s) { return s.text == "\t"; }
// Tabs count as blanks here because they are breaking space; newlines are excluded so that add
// handles them first.
bool isBlank(const Segment& s) { return !s.escape && !isNewline(s) && IsBreakingSpace(s.first); }

// Writes lines into out, tracking the column and the SGR state so that every line break
// closes the active attributes and the next line reopens them.
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out) {}

  int col() const { return col_; }
  void escape(std::string_view e) {
    out_.append(e);
    if (IsSgr(e)) state_.Apply(e);
  }
  // Writes a blank or a cluster; a tab becomes blanks to the next stop.
  void cluster(const Segment& s) {
    if (isTab(s)) {
      // At column 6 a tab writes 2 blanks to reach 8; at column 8 it writes 4.
      int n = kTabStop - col_ % kTabStop;
      out_.append(static_cast<size_t>(n), ' ');
      col_ += n;
      return;
    }
    out_.append(s.text);
    col_ += s.width;
  }
  // Lets the width of a blank be computed at a column not yet reached, as blanksWidth needs.
  int widthAt(const Segment& s, int col) const {
    return isTab(s) ? kTabStop - col % kTabStop : s.width;
  }
  int widthOf(const Segment& s) const { return widthAt(s, col_); }
  // A line break written as it is, without closing and reopening attributes.
  void rawNewline(std::string_view nl) {
    out_.append(nl);
    col_ = 0;
  }
  void newline() {
    std::string reopen = state_.Sequence();
    // The reset is written only when attributes are active, so plain text gets a bare '\n'.
    if (!reopen.empty()) out_.append(kReset);
    out_ += '\n';
    col_ = 0;
    out_.append(reopen);
  }

 private:
  std::string& out_;
  int col_ = 0;
  SgrState state_;
};

class WordWrapper {
 public:
  WordWrapper(std::string& out, int width) : w_(out), width_(width) {}

  void add(const Segment& s) {
    if (s.escape) {
      // Escapes join the word so they are written in order with the text that follows them.
      word_.push_back(s);
    } else if (isNewline(s)) {
      flushWord();
      emitBlanks();
      w_.newline();
    } else if (isBlank(s)) {
      flushWord();
      blanks_.push_back(s);
    } else {
      word_.push_back(s);
      wordWidth_ += s.width;
    }
  }
  void finish() {
    flushWord();
    emitBlanks();
  }

 private:
  int blanksWidth() const {
    int col = w_.col();
    // Tabs are measured from successive columns: at column 6, a space and a tab take 1 and then 1,
    // giving 2.
    for (const Segment& b : blanks_) col += w_.widthAt(b, col);
    return col - w_.col();
  }
  // Pending blanks that still fit on the line; the rest are dropped.
  void emitBlanks() {
    for (const Segment& b : blanks_) {
      // Stops at the first blank that would overflow, so a line never runs past the width with
      // trailing blanks.
      if (w_.col() + w_.widthOf(b) > width_) break;
      w_.cluster(b);
    }
    blanks_.clear();
  }
  void flushWord() {
    if (word_.empty()) return;
    // With width 10, column 7, one blank and a word of width 3, 7+1+3 = 11 > 10, so the word
    // starts a new line and the blanks are dropped. A word wider than the whole width is then
    // broken cluster by cluster below.
    if (wordWidth_ > 0 && w_.col() > 0 && w_.col() + blanksWidth() + wordWidth_ > width_) {
      w_.newline();
      blanks_.clear();
    } else {
      emitBlanks();
    }
    for (const Segment& s : word_) {
      if (s.escape) {
        w_.escape(s.text);
        continue;
      }
      if (w_.col() > 0 && w_.col() + s.width > width_) w_.newline();
      w_.cluster(s);
    }
    word_.clear();
    wordWidth_ = 0;
  }

  LineWriter w_;
  int width_;
  std::vector<Segment> word_;
  int wordWidth_ = 0;
  std::vector<Segment> blanks_;
};

}  // namespace

std::string WordWrap(std::string_view s, int width) {
  // A zero or negative width returns the text unchanged, tabs included.
  if (width <= 0) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  WordWrapper ww(out, width);
  Segmenter seg(s);
  Segment part;
  while (seg.Next(part)) ww.add(part);
  ww.finish();
  return out;
}

std::string HardWrap(std::string_view s, int width, bool dropLeadingBlanks) {
  if (width <= 0) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  LineWriter w(out);
  bool continued = false;  // at the start of a continued line, before its first non-blank
  Segmenter seg(s);
  Segment part;
  while (seg.Next(part)) {
    if (part.escape) {
      w.escape(part.text);
      continue;
    }
    if (isNewline(part)) {
      w.newline();
      continued = false;
      continue;
    }
    // Never breaks at column 0, so a cluster wider than the width is written alone on its line.
    if (w.col() > 0 && w.col() + w.widthOf(part) > width) {
      w.newline();
      continued = true;
    }
    // Drops blanks only at the start of a continued line, never after an explicit newline.
    if (continued && dropLeadingBlanks && isBlank(part)) continue;
    continued = false;
    w.cluster(part);
  }
  return out;
}

std::string ExpandTabs(std::string_view s) {
  if (s.find('\t') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  LineWriter w(out);
  Segmenter seg(s);
  Segment part;
  while (seg.Next(part)) {
    if (part.escape) {
      // Escapes bypass the writer's state, and newlines are written as they are, because nothing
      // but tabs changes here.
      out.append(part.text);
    } else if (isNewline(part)) {
      w.rawNewline(part.text);
    } else {
      w.cluster(part);
    }
  }
  return out;
}

}  // namespace tarnwick::style
