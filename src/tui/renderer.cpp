/*
 * Builds each terminal write as one string. Render wraps draw, which switches alternate-screen and
 * mouse modes, cuts and sanitizes the frame's lines in prepare, then compares them with shown_ and
 * writes only changed rows: by absolute row on the alternate screen, by relative moves inline.
 * shown_, cursorRow_ and full_ hold what the terminal displays between calls, and every path that
 * changes the screen outside draw (Leave, ClearScreen, eraseInline, a mode switch) resets them so
 * the next comparison starts from a known state. last_ lets RepaintNow, ClearScreen and Println
 * redraw without a new frame.
 */
#include "tui/renderer.h"

#include <string>

#include "style/sgr.h"
#include "style/style.h"
#include "style/width.h"

namespace tarnwick::tui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kAltOn = "\x1b[?1049h";
constexpr std::string_view kAltOff = "\x1b[?1049l";
constexpr std::string_view kMouseOn = "\x1b[?1002h\x1b[?1006h";
constexpr std::string_view kMouseOff = "\x1b[?1002l\x1b[?1006l";
constexpr std::string_view kPasteOn = "\x1b[?2004h";
constexpr std::string_view kPasteOff = "\x1b[?2004l";
constexpr std::string_view kKeyboardOn = "\x1b[>1u";
constexpr std::string_view kKeyboardOff = "\x1b[<u";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
constexpr std::string_view kSyncOn = "\x1b[?2026h";
constexpr std::string_view kSyncOff = "\x1b[?2026l";
constexpr char32_t kDel = 0x7F;

// A CSI sequence with one numeric parameter: csi(3, 'A') yields ESC [ 3 A.
std::string csi(int n, char final) { return "\x1b[" + std::to_string(n) + final; }
// Row r (0-based), first column.
std::string rowStart(int r) { return csi(r + 1, 'H'); }

// C0 controls, DEL and the C1 range 0x80 to 0x9F; any code point from 0xA0 up counts as printable.
bool isControl(char32_t r) { return r < 0x20 || r == kDel || (r >= 0x80 && r < 0xA0); }

}  // namespace

std::string SanitizeLine(std::string_view line, int width) {
  std::string out;
  out.reserve(line.size());
  // styled adds the closing reset only when an SGR passed; once cut is set, text is dropped but
  // later SGR escapes still pass, because escapes are handled before the cut check.
  bool styled = false, cut = false;
  int col = 0;
  style::Segmenter seg(line);
  style::Segment s;
  while (seg.Next(s)) {
    if (s.escape) {
      if (style::IsSgr(s.text)) {
        out.append(s.text);
        styled = true;
      }
      continue;
    }
    if (cut) continue;
    if (s.text == "\t") {
      // A tab goes to the next multiple of 4: at col 6, n = 2. Near the limit it is shortened, so
      // with width 7 at col 6, n = 1 and the tab never crosses the cut.
      int n = 4 - col % 4;
      if (width > 0 && col + n > width) n = width - col;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      continue;
    }
    if (isControl(s.first)) continue;
    std::string_view text = s.text;
    // A one-byte segment with the high bit set is not valid UTF-8 on its own, so it is replaced.
    if (s.text.size() == 1 && static_cast<unsigned char>(s.text[0]) >= 0x80) {
      text = "\xEF\xBF\xBD";  // an invalid byte is shown, not passed on
    }
    // A wide cluster that would straddle the edge is dropped whole: width 10, col 9 and a 2-cell
    // cluster sets cut, leaving the row one cell short.
    if (width > 0 && col + s.width > width) {
      cut = true;
      continue;
    }
    out.append(text);
    col += s.width;
  }
  if (styled) out.append(style::kReset);
  return out;
}

Renderer::Renderer(Writer write, RendererOptions opts) : write_(std::move(write)), opts_(opts) {}

void Renderer::Start() {
  // A second Start writes nothing; cursorShown_ follows the hide so draw does not hide the cursor
  // again.
  if (started_) return;
  std::string out;
  if (opts_.bracketedPaste) out += kPasteOn;
  if (opts_.keyboardEnhancement) out += kKeyboardOn;
  out += kHideCursor;
  cursorShown_ = false;
  started_ = true;
  write_(out);
}

std::string Renderer::RestoreSequence() const {
  // Built only from the current state, so it leaves exactly the modes that are on; paste and
  // keyboard modes count only after Start, which is what turned them on.
  std::string out;
  if (alt_) out += kAltOff;
  if (mouse_ != MouseMode::kNone) out += kMouseOff;
  if (started_ && opts_.bracketedPaste) out += kPasteOff;
  if (started_ && opts_.keyboardEnhancement) out += kKeyboardOff;
  out += kShowCursor;
  return out;
}

void Renderer::Leave() {
  std::string out;
  // Inline, the cursor is on cursorRow_: with 5 rows shown and the cursor on row 1, it moves down
  // 3 and then CR LF, so the frame stays in the scroll-back above the next output.
  if (!alt_ && !shown_.empty()) {
    int below = static_cast<int>(shown_.size()) - 1 - cursorRow_;
    if (below > 0) out += csi(below, 'B');
    out += "\r\n";
  }
  out += RestoreSequence();
  write_(out);
  // The state returns to that of a new renderer, so the next Start and Render draw everything.
  alt_ = false;
  mouse_ = MouseMode::kNone;
  started_ = false;
  cursorShown_ = true;
  shown_.clear();
  cursorRow_ = 0;
  full_ = true;
}

void Renderer::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  full_ = true;
}

std::vector<std::string> Renderer::prepare(const Frame& f, std::optional<Cursor>& cursor) const {
  std::vector<std::string> lines = style::SplitLines(f.content);
  size_t skip = 0;
  // Keeps the last height_ lines: 30 lines on a 24-row terminal skip 6, and a cursor at y 10
  // becomes y 4.
  if (height_ > 0 && lines.size() > static_cast<size_t>(height_)) {
    skip = lines.size() - static_cast<size_t>(height_);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(skip));
  }
  for (std::string& l : lines) l = SanitizeLine(l, width_);
  cursor = f.cursor;
  if (cursor) {
    cursor->y -= static_cast<int>(skip);
    // A cursor outside the kept lines or past width_ is dropped, not clamped, so placeCursor never
    // moves to a row the frame did not draw.
    bool outside = cursor->y < 0 || cursor->y >= static_cast<int>(lines.size()) || cursor->x < 0 ||
                   (width_ > 0 && cursor->x >= width_);
    if (outside) cursor.reset();
  }
  return lines;
}

void Renderer::Render(const Frame& frame) {
  std::string out;
  // When enabled, the sync markers enclose the whole frame, and everything goes out in a single
  // write_ call.
  if (opts_.synchronizedOutput) out += kSyncOn;
  draw(out, frame);
  if (opts_.synchronizedOutput) out += kSyncOff;
  write_(out);
}

void Renderer::draw(std::string& out, const Frame& f) {
  // Modes switch first because a screen change clears shown_ and forces a full draw. The cursor is
  // hidden before any line moves it, and shown_ is replaced only after drawing, so the comparison
  // uses the previous frame.
  switchModes(out, f);
  if (cursorShown_) out += kHideCursor;
  cursorShown_ = false;
  std::optional<Cursor> cursor;
  std::vector<std::string> lines = prepare(f, cursor);
  if (alt_) {
    drawAlt(out, lines);
  } else {
    drawInline(out, lines);
  }
  placeCursor(out, cursor);
  shown_ = std::move(lines);
  full_ = false;
  // The address check lets RepaintNow, ClearScreen and Println pass last_ itself without
  // self-assignment.
  if (&f != &last_) last_ = f;
}

void Renderer::switchModes(std::string& out, const Frame& f) {
  if (f.altScreen != alt_) {
    if (f.altScreen) {
      // The inline frame is erased before entering, so it is gone from the main screen when the
      // program switches back.
      eraseInline(out);
      out += kAltOn;  // the terminal clears the alternate screen as it enters it
    } else {
      out += kAltOff;
    }
    alt_ = f.altScreen;
    shown_.clear();
    cursorRow_ = 0;
    full_ = true;
  }
  if (f.mouse != mouse_) {
    // Every mode other than kCellMotion is written as the off sequence.
    out += f.mouse == MouseMode::kCellMotion ? kMouseOn : kMouseOff;
    mouse_ = f.mouse;
  }
}

void Renderer::drawAlt(std::string& out, const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // Rows are addressed absolutely, so unchanged rows are skipped; erase-to-end is added only
    // when a line is narrower than width_ or the width is unknown.
    if (!full_ && i < shown_.size() && shown_[i] == lines[i]) continue;
    out += rowStart(static_cast<int>(i));
    out += lines[i];
    if (width_ <= 0 || style::Width(lines[i]) < width_) out += kEraseLine;
  }
  // Rows below are cleared on a full draw or when the old frame was taller, but only when such a
  // row exists: a frame of height_ lines leaves none.
  bool room = height_ <= 0 || lines.size() < static_cast<size_t>(height_);
  if (room && (full_ || shown_.size() > lines.size())) {
    out += rowStart(static_cast<int>(lines.size()));
    out += kEraseBelow;
  }
}

void Renderer::eraseInline(std::string& out) {
  // Moves from the cursor's frame row up to the frame's first row and erases downward, leaving the
  // cursor where the next frame or Println text starts.
  if (alt_ || shown_.empty()) return;
  if (cursorRow_ > 0) out += csi(cursorRow_, 'A');
  out += '\r';
  out += kEraseBelow;
  shown_.clear();
  cursorRow_ = 0;
}

void Renderer::drawInline(std::string& out, const std::vector<std::string>& lines) {
  // Starts from the frame's top row: after a full erase the cursor is already there, otherwise it
  // moves up cursorRow_ rows.
  if (full_) {
    eraseInline(out);
  } else if (cursorRow_ > 0) {
    out += csi(cursorRow_, 'A');
  }
  out += '\r';
  for (size_t i = 0; i < lines.size(); ++i) {
    // The CR LF is written even for skipped rows, so the cursor crosses every row and later moves
    // stay relative to the top.
    if (i > 0) out += "\r\n";  // a line feed scrolls when the frame grows at the bottom
    if (i < shown_.size() && shown_[i] == lines[i]) continue;
    out += lines[i];
    if (width_ <= 0 || style::Width(lines[i]) < width_) out += kEraseLine;
  }
  if (shown_.size() > lines.size()) {
    // The rows below exist (the old frame used them): erase them and come back up.
    out += "\r\n";
    out += kEraseBelow;
    out += csi(1, 'A');
  }
  // The cursor ends on the last line written; an empty frame leaves it on row 0.
  cursorRow_ = lines.empty() ? 0 : static_cast<int>(lines.size()) - 1;
}

void Renderer::placeCursor(std::string& out, const std::optional<Cursor>& c) {
  if (!c) return;
  if (alt_) {
    out += "\x1b[" + std::to_string(c->y + 1) + ";" + std::to_string(c->x + 1) + "H";
  } else {
    // Inline, only relative moves are possible: from row 4 to a cursor at y 2 this writes up 2,
    // then an absolute column. cursorRow_ is updated so the next draw's move to the top counts
    // from here.
    int dy = c->y - cursorRow_;
    if (dy < 0) out += csi(-dy, 'A');
    if (dy > 0) out += csi(dy, 'B');
    out += csi(c->x + 1, 'G');
    cursorRow_ = c->y;
  }
  out += kShowCursor;
  cursorShown_ = true;
}

void Renderer::RepaintNow() {
  full_ = true;
  Render(last_);
}

void Renderer::ClearScreen() {
  // Inline, the whole screen is cleared and homed, so the frame is drawn again from the top row;
  // on the alternate screen it is only repainted.
  if (alt_) return RepaintNow();
  std::string out;
  out += kHideCursor;
  cursorShown_ = false;
  out += "\x1b[H\x1b[2J";
  shown_.clear();
  cursorRow_ = 0;
  full_ = false;  // nothing is shown: every line is drawn anyway
  draw(out, last_);
  write_(out);
}

void Renderer::Println(const std::vector<std::string>& lines) {
  if (alt_) return;
  // Erases the frame, writes the lines sanitized without a width cut, then draws last_ below them;
  // full_ is false because shown_ is already empty, so every line is written anyway.
  std::string out;
  if (cursorShown_) out += kHideCursor;
  cursorShown_ = false;
  if (shown_.empty()) {
    out += '\r';
  } else {
    eraseInline(out);
  }
  for (const std::string& l : lines) {
    out += SanitizeLine(l, 0);
    out += "\r\n";
  }
  full_ = false;
  draw(out, last_);
  write_(out);
}

}  // namespace tarnwick::tui
