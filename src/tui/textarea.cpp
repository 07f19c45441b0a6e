/*
 * A multi-line editor over lines_, a vector of byte strings, with the cursor as a line index row_
 * and a byte offset col_ kept on cluster boundaries. Soft wrapping is recomputed on demand: rowsOf
 * splits one line into Rows (byte ranges) at the text width, and allRows feeds cursorRow,
 * moveVertical, View and CursorPosition. Edits end in afterChange, which sets a dynamic height and
 * scrolls offset_ so the cursor row stays visible. wantCol_ keeps the display column across
 * consecutive up and down moves, and most other edits clear it.
 */
#include "tui/textarea.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "base/text.h"
#include "style/width.h"

namespace tarnwick::tui {
namespace {

std::atomic<int> nextTextAreaId{1};
constexpr auto kBlinkInterval = std::chrono::milliseconds(530);

bool isBlankCluster(std::string_view c) { return c == " "; }

// The start of the cluster that ends at pos.
size_t prevBoundary(std::string_view line, size_t pos) {
  // Walks from the line start because clusters are found only forward: for "ab" and pos 2 it
  // returns 1, and pos 0 gives 0. Each call is linear in the line length.
  size_t last = 0;
  style::Segmenter seg(line);
  style::Segment s;
  while (seg.Next(s)) {
    size_t end = seg.Position();
    if (end >= pos) return last;
    last = end;
  }
  return last;
}

// The end of the cluster that starts at (or contains) pos.
size_t nextBoundary(std::string_view line, size_t pos) {
  // The first cluster end past pos, so a pos inside a cluster moves to that cluster's end; past
  // the last cluster it returns the line size.
  style::Segmenter seg(line);
  style::Segment s;
  while (seg.Next(s)) {
    if (seg.Position() > pos) return seg.Position();
  }
  return line.size();
}

// Text as typed into the area: line breaks as LF, tabs as four blanks, no other control
// characters, invalid bytes as U+FFFD.
std::string sanitizeInput(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    i += d.size;
    char32_t r = d.rune;
    // CR LF collapses to one LF and a lone CR becomes LF, so text from any source splits into
    // lines the same way.
    if (r == '\r') {
      out += '\n';
      if (i < s.size() && s[i] == '\n') ++i;
    } else if (r == '\n') {
      out += '\n';
    } else if (r == '\t') {
      out += "    ";
    } else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      continue;
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

// The first n code points of s.
std::string_view firstCodepoints(std::string_view s, int n) {
  // A negative count is raised to 0, giving an empty view.
  return base::FirstRunes(s, static_cast<size_t>(std::max(n, 0)));
}

}  // namespace

TextArea::TextArea() : id_(nextTextAreaId++) {}

void TextArea::SetWidth(int w) {
  // A width below 1 is raised to 1, so wrapping always has a column.
  width_ = std::max(w, 1);
  afterChange();
}

void TextArea::SetHeight(int h) {
  // If maxHeight is below minHeight, the minimum wins: min 3 and max 2 give height 3.
  height_ = std::clamp(h, minHeight_, std::max(minHeight_, maxHeight_));
  afterChange();
}

void TextArea::SetMinHeight(int h) {
  minHeight_ = std::max(h, 1);
  // Re-applying the current height clamps it to the new bounds.
  SetHeight(height_);
}

void TextArea::SetMaxHeight(int h) {
  maxHeight_ = std::max(h, 1);
  SetHeight(height_);
}

void TextArea::SetDynamicHeight(bool on) {
  dynamicHeight_ = on;
  afterChange();
}

int TextArea::gutterWidth() const {
  int w = style::Width(prompt_);
  // Line numbers take the digits of the line count plus one blank: 120 lines add 4 cells.
  if (lineNumbers_) w += static_cast<int>(std::to_string(lines_.size()).size()) + 1;
  return w;
}

int TextArea::textWidth() const { return std::max(width_ - gutterWidth(), 1); }

std::vector<TextArea::Row> TextArea::rowsOf(int line) const {
  const std::string& text = lines_[static_cast<size_t>(line)];
  const int w = textWidth();
  std::vector<Row> rows;
  size_t start = 0, pos = 0, brk = std::string::npos;
  int col = 0, brkCol = 0;
  style::Segmenter seg(text);
  style::Segment s;
  while (seg.Next(s)) {
    // Greedy wrap by display width, breaking after the last blank when there is one, else before
    // the current cluster. With width 5, "ab cdef" reaches "e" at col 5, so the row "ab " ends at
    // byte 3, "cd" carries 2 columns, and the rows are "ab " and "cdef".
    if (col + s.width > w && col > 0) {
      if (brk != std::string::npos && brk > start) {
        rows.push_back({line, start, brk});
        start = brk;
        col -= brkCol;
      } else {
        rows.push_back({line, start, pos});
        start = pos;
        col = 0;
      }
      brk = std::string::npos;
      // A cluster that still does not fit after the carried-over word starts a row of its own; col
      // > 0 keeps a cluster wider than w on one row instead of looping.
      if (col + s.width > w && col > 0) {
        rows.push_back({line, start, pos});
        start = pos;
        col = 0;
      }
    }
    col += s.width;
    pos += s.text.size();
    if (isBlankCluster(s.text)) {
      brk = pos;
      brkCol = col;
    }
  }
  rows.push_back({line, start, text.size()});
  if (col >= w) rows.push_back({line, text.size(), text.size()});  // room for the cursor
  return rows;
}

std::vector<TextArea::Row> TextArea::allRows() const {
  std::vector<Row> rows;
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    for (const Row& r : rowsOf(i)) rows.push_back(r);
  }
  return rows;
}

int TextArea::VisualLineCount() const { return static_cast<int>(allRows().size()); }

int TextArea::cursorRow(const std::vector<Row>& rows, int& col) const {
  int found = 0;
  // The cursor belongs to the first row of its line whose range holds col_; a col_ equal to a
  // row's end goes to the next row, except on the line's last row.
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const Row& r = rows[static_cast<size_t>(i)];
    if (r.line != row_) continue;
    bool lastOfLine =
        i + 1 == static_cast<int>(rows.size()) || rows[static_cast<size_t>(i) + 1].line != row_;
    found = i;
    if (r.begin <= col_ && (col_ < r.end || lastOfLine)) break;
  }
  const Row& r = rows[static_cast<size_t>(found)];
  const std::string& line = lines_[static_cast<size_t>(row_)];
  // col receives the display width from the row start to col_.
  col = style::Width(std::string_view(line).substr(r.begin, col_ - std::min(col_, r.begin)));
  return found;
}

void TextArea::SetValue(std::string_view s) {
  // Reset first, so the value replaces the text instead of being inserted; the limits still apply
  // through InsertString.
  Reset();
  InsertString(s);
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

void TextArea::Reset() {
  lines_.assign(1, std::string());
  row_ = 0;
  col_ = 0;
  wantCol_ = -1;
  offset_ = 0;
  afterChange();
}

int TextArea::Length() const {
  // Each line break counts as one character: lines "ab" and "cd" give 5.
  size_t n = lines_.size() - 1;
  for (const std::string& l : lines_) n += base::RuneCount(l);
  return static_cast<int>(n);
}

void TextArea::InsertString(std::string_view s) {
  std::string text = sanitizeInput(s);
  // Sanitizes, cuts to the remaining character budget, then splits on LF.
  int room = charLimit_ > 0 ? charLimit_ - Length() : INT_MAX;
  if (room <= 0 || text.empty()) return;
  text = std::string(firstCodepoints(text, room));
  std::vector<std::string> parts = style::SplitLines(text);
  if (maxLines_ > 0) {
    // With maxLines 3 and 2 lines present, at most 2 parts remain, adding one line.
    size_t allowed = static_cast<size_t>(std::max(maxLines_ - LineCount(), 0));
    if (parts.size() > allowed + 1) parts.resize(allowed + 1);
  }
  std::string& line = lines_[static_cast<size_t>(row_)];
  // The first part joins the cursor's line, later parts become new lines, and the old tail goes
  // after the last part, with the cursor placed before it.
  std::string tail = line.substr(col_);
  line.erase(col_);
  line += parts[0];
  for (size_t k = 1; k < parts.size(); ++k) {
    lines_.insert(lines_.begin() + row_ + static_cast<std::ptrdiff_t>(k), parts[k]);
  }
  row_ += static_cast<int>(parts.size()) - 1;
  col_ = lines_[static_cast<size_t>(row_)].size();
  lines_[static_cast<size_t>(row_)] += tail;
  // Inserted text and the old tail can merge into one cluster, so the cursor is moved to a
  // boundary.
  snapCursor();
  wantCol_ = -1;
  afterChange();
}

void TextArea::snapCursor() {
  const std::string& line = lines_[static_cast<size_t>(row_)];
  // Offsets 0 and the line end are boundaries already; otherwise, if the cluster holding byte col_
  // starts before it, col_ moves forward to that cluster's end.
  if (col_ >= line.size() || col_ == 0) return;
  size_t start = prevBoundary(line, col_ + 1);
  if (start != col_) col_ = nextBoundary(line, col_);
}

void TextArea::CursorEnd() {
  col_ = lines_[static_cast<size_t>(row_)].size();
  wantCol_ = -1;
  afterChange();
}

void TextArea::CursorStart() {
  col_ = 0;
  wantCol_ = -1;
  afterChange();
}

void TextArea::MoveToEnd() {
  row_ = LineCount() - 1;
  CursorEnd();
}

void TextArea::insertNewline() {
  // Refused at maxLines_, and at the character limit because a line break counts in Length.
  if (maxLines_ > 0 && LineCount() >= maxLines_) return;
  if (charLimit_ > 0 && Length() >= charLimit_) return;
  std::string& line = lines_[static_cast<size_t>(row_)];
  std::string tail = line.substr(col_);
  line.erase(col_);
  lines_.insert(lines_.begin() + row_ + 1, tail);
  ++row_;
  col_ = 0;
}

void TextArea::moveLeft() {
  // At column 0 it crosses to the end of the previous line.
  if (col_ > 0) {
    col_ = prevBoundary(lines_[static_cast<size_t>(row_)], col_);
  } else if (row_ > 0) {
    --row_;
    col_ = lines_[static_cast<size_t>(row_)].size();
  }
}

void TextArea::moveRight() {
  const std::string& line = lines_[static_cast<size_t>(row_)];
  if (col_ < line.size()) {
    col_ = nextBoundary(line, col_);
  } else if (row_ + 1 < LineCount()) {
    ++row_;
    col_ = 0;
  }
}

void TextArea::moveVertical(int delta) {
  // Moves by wrapped rows, not lines, toward want, the remembered column or the current one; a
  // move off either end does nothing and keeps wantCol_.
  std::vector<Row> rows = allRows();
  int col;
  int target = cursorRow(rows, col) + delta;
  if (target < 0 || target >= static_cast<int>(rows.size())) return;
  int want = wantCol_ >= 0 ? wantCol_ : col;
  const Row& r = rows[static_cast<size_t>(target)];
  bool last = target + 1 == static_cast<int>(rows.size()) ||
              rows[static_cast<size_t>(target) + 1].line != r.line;
  const std::string& line = lines_[static_cast<size_t>(r.line)];
  size_t pos = r.begin;
  int c = 0;
  style::Segmenter seg(std::string_view(line).substr(r.begin, r.end - r.begin));
  style::Segment s;
  while (seg.Next(s)) {
    bool atRowEnd = pos + s.text.size() == r.end;
    // Stops before a cluster that would pass want. On a row that is not its line's last, it also
    // stops before the row's final cluster, since col_ equal to r.end would belong to the next
    // row.
    if (c + s.width > want || (atRowEnd && !last)) break;
    pos += s.text.size();
    c += s.width;
  }
  row_ = r.line;
  col_ = pos;
  wantCol_ = want;
}

void TextArea::wordLeft() {
  // Skips blanks, then non-blanks, leftward, testing the first byte of each preceding cluster; at
  // column 0 it crosses lines like moveLeft.
  if (col_ == 0) return moveLeft();
  std::string_view line = lines_[static_cast<size_t>(row_)];
  size_t pos = col_;
  while (pos > 0 && line[prevBoundary(line, pos)] == ' ') pos = prevBoundary(line, pos);
  while (pos > 0 && line[prevBoundary(line, pos)] != ' ') pos = prevBoundary(line, pos);
  col_ = pos;
}

void TextArea::wordRight() {
  std::string_view line = lines_[static_cast<size_t>(row_)];
  // Skips blanks, then non-blanks, rightward; at the line end it crosses to the next line like
  // moveRight.
  if (col_ >= line.size()) return moveRight();
  size_t pos = col_;
  while (pos < line.size() && line[pos] == ' ') pos = nextBoundary(line, pos);
  while (pos < line.size() && line[pos] != ' ') pos = nextBoundary(line, pos);
  col_ = pos;
}

void TextArea::deleteBack() {
  // At column 0 the line joins the end of the previous one, with the cursor at the join; otherwise
  // the whole cluster before the cursor goes.
  if (col_ == 0) {
    if (row_ == 0) return;
    std::string line = std::move(lines_[static_cast<size_t>(row_)]);
    lines_.erase(lines_.begin() + row_);
    --row_;
    col_ = lines_[static_cast<size_t>(row_)].size();
    lines_[static_cast<size_t>(row_)] += line;
    return;
  }
  std::string& line = lines_[static_cast<size_t>(row_)];
  size_t start = prevBoundary(line, col_);
  line.erase(start, col_ - start);
  col_ = start;
}

void TextArea::deleteForward() {
  std::string& line = lines_[static_cast<size_t>(row_)];
  // At the line end the next line is pulled up and the cursor stays.
  if (col_ >= line.size()) {
    if (row_ + 1 >= LineCount()) return;
    line += lines_[static_cast<size_t>(row_) + 1];
    lines_.erase(lines_.begin() + row_ + 1);
    return;
  }
  line.erase(col_, nextBoundary(line, col_) - col_);
}

void TextArea::deleteWordBack() {
  if (col_ == 0) return deleteBack();
  size_t end = col_;
  // wordLeft moves col_ to the word start, then the bytes up to the old cursor are erased.
  wordLeft();
  lines_[static_cast<size_t>(row_)].erase(col_, end - col_);
}

bool TextArea::handleKey(const KeyMsg& k) {
  const std::string& n = k.name;
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  // Configured newline keys are tested first, so they win over built-in bindings; false is
  // returned only for a key with no binding and no text.
  if (std::find(newlineKeys_.begin(), newlineKeys_.end(), n) != newlineKeys_.end()) {
    insertNewline();
  } else if (is({"left"})) {
    moveLeft();
  } else if (is({"right"})) {
    moveRight();
  } else if (is({"up", "down"})) {
    moveVertical(n == "up" ? -1 : 1);
    // Up and down return early to keep wantCol_ for the next vertical move; the text path also
    // returns early because InsertString already clears it and calls afterChange.
    afterChange();
    return true;
  } else if (is({"home", "ctrl+a"})) {
    col_ = 0;
  } else if (is({"end", "ctrl+e"})) {
    col_ = lines_[static_cast<size_t>(row_)].size();
  } else if (is({"alt+left", "alt+b", "ctrl+left"})) {
    wordLeft();
  } else if (is({"alt+right", "alt+f", "ctrl+right"})) {
    wordRight();
  } else if (is({"backspace", "ctrl+h"})) {
    deleteBack();
  } else if (is({"delete"})) {
    deleteForward();
  } else if (is({"ctrl+w", "alt+backspace"})) {
    deleteWordBack();
  } else if (is({"ctrl+k"})) {
    lines_[static_cast<size_t>(row_)].erase(col_);
  } else if (is({"ctrl+u"})) {
    lines_[static_cast<size_t>(row_)].erase(0, col_);
    col_ = 0;
  } else if (!k.text.empty()) {
    InsertString(k.text);
    return true;
  } else {
    return false;
  }
  wantCol_ = -1;
  afterChange();
  return true;
}

void TextArea::afterChange() {
  // With 10 rows, height 4 and the cursor on row 7, offset_ becomes 7 - 4 + 1 = 4; the clamp then
  // stops scrolling past the last row, here at offset 6.
  std::vector<Row> rows = allRows();
  int total = static_cast<int>(rows.size());
  if (dynamicHeight_) height_ = std::clamp(total, minHeight_, std::max(minHeight_, maxHeight_));
  int col;
  int cr = cursorRow(rows, col);
  if (cr < offset_) offset_ = cr;
  if (cr >= offset_ + height_) offset_ = cr - height_ + 1;
  offset_ = std::clamp(offset_, 0, std::max(total - height_, 0));
}

Cmd TextArea::Update(const Msg& msg) {
  // Blink ticks are handled even when the area is blurred, so the chain keeps its tags; another
  // area's id or an old tag is ignored.
  if (const auto* b = msg.As<CursorBlinkMsg>()) {
    if (b->id != id_ || b->tag != blinkTag_) return nullptr;
    blinkOn_ = !blinkOn_;
    ++blinkTag_;
    return Blink();
  }
  // Keys and pastes apply only while focused and turn the cursor on, so it shows while typing.
  if (!focused_) return nullptr;
  if (const auto* p = msg.As<PasteMsg>()) {
    InsertString(p->text);
    blinkOn_ = true;
  } else if (const auto* k = msg.As<KeyMsg>()) {
    if (handleKey(*k)) blinkOn_ = true;
  }
  return nullptr;
}

Cmd TextArea::Blink() const {
  // No command when the area draws no cursor of its own or the cursor does not blink, so no tick
  // chain runs.
  if (!virtualCursor_ || !styles_.cursor.blink) return nullptr;
  int id = id_, tag = blinkTag_;
  return Tick(kBlinkInterval, [id, tag](TimePoint) -> Msg { return CursorBlinkMsg{id, tag}; });
}

std::string TextArea::renderRow(const Row& r, bool cursorHere, int number) const {
  const TextAreaStyle& st = focused_ ? styles_.focused : styles_.blurred;
  std::string out = prompt_.empty() ? std::string() : st.prompt.Render(prompt_);
  // number is the line index on a line's first wrapped row and -1 on continuation rows, which get
  // a blank label of the same width.
  if (lineNumbers_) {
    int digits = static_cast<int>(std::to_string(lines_.size()).size());
    std::string label = number >= 0 ? std::to_string(number + 1) : std::string();
    label = std::string(static_cast<size_t>(digits) - label.size(), ' ') + label + " ";
    out += (r.line == row_ ? st.cursorLineNumber : st.lineNumber).Render(label);
  }
  const std::string& line = lines_[static_cast<size_t>(r.line)];
  std::string_view text = std::string_view(line).substr(r.begin, r.end - r.begin);
  const style::Style& ts = r.line == row_ ? st.cursorLine : st.text;
  int used = style::Width(text);
  // The cursor's cluster is drawn reversed; at the row end a blank stands in and counts one cell,
  // so padding to textWidth stays exact.
  if (virtualCursor_ && cursorHere && focused_ && blinkOn_) {
    size_t at = col_ - r.begin;
    size_t next = std::min(nextBoundary(text, at), text.size());
    std::string under = at < text.size() ? std::string(text.substr(at, next - at)) : " ";
    style::Style cs = style::Style().Reverse().Foreground(styles_.cursor.color);
    out += ts.Render(text.substr(0, at)) + cs.Render(under) + ts.Render(text.substr(next));
    if (at >= text.size()) ++used;
  } else {
    out += ts.Render(text);
  }
  int pad = textWidth() - used;
  if (pad > 0) out += ts.Render(std::string(static_cast<size_t>(pad), ' '));
  return out;
}

std::string TextArea::View() const {
  const TextAreaStyle& st = focused_ ? styles_.focused : styles_.blurred;
  std::vector<Row> rows = allRows();
  int col;
  int cr = cursorRow(rows, col);
  bool showPlaceholder = !placeholder_.empty() && lines_.size() == 1 && lines_[0].empty();
  std::string out;
  // Always writes height_ lines: rows from offset_, then filler lines below the text; the
  // placeholder replaces the first row only while the value is one empty line.
  for (int y = 0; y < height_; ++y) {
    if (y > 0) out += '\n';
    int i = offset_ + y;
    if (i < static_cast<int>(rows.size()) && showPlaceholder && i == 0) {
      std::string gutter = prompt_.empty() ? std::string() : st.prompt.Render(prompt_);
      if (lineNumbers_) gutter += st.cursorLineNumber.Render("1 ");
      std::string p = style::Cut(placeholder_, textWidth());
      out += gutter + st.placeholder.Render(style::PadRight(p, textWidth()));
    } else if (i < static_cast<int>(rows.size())) {
      const Row& r = rows[static_cast<size_t>(i)];
      bool firstOfLine = i == 0 || rows[static_cast<size_t>(i) - 1].line != r.line;
      out += renderRow(r, i == cr, firstOfLine ? r.line : -1);
    } else {
      std::string gutter = prompt_.empty() ? std::string() : st.prompt.Render(prompt_);
      int blank = std::max(width_ - style::Width(gutter), 0);
      out += gutter + st.endOfBuffer.Render(std::string(static_cast<size_t>(blank), ' '));
    }
  }
  return st.base.Render(out);
}

std::optional<Cursor> TextArea::CursorPosition() const {
  // Relative to the view's top-left corner: gutter width plus display column, and the row minus
  // offset_; none when blurred or when the cursor row is scrolled out of view.
  if (!focused_) return std::nullopt;
  std::vector<Row> rows = allRows();
  int col;
  int y = cursorRow(rows, col) - offset_;
  if (y < 0 || y >= height_) return std::nullopt;
  return Cursor{gutterWidth() + col, y};
}

}  // namespace tarnwick::tui
