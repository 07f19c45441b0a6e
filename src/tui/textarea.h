// A multi-line text input: soft-wrapped at its width by display width, scrolling inside
// its height, with the editing keys of a shell line and configurable newline keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "style/style.h"
#include "tui/clock.h"
#include "tui/frame.h"
#include "tui/msg.h"

namespace tarnwick::tui {

/// The styles of one state (focused or blurred) of a text area.
struct TextAreaStyle {
  style::Style base;              // the whole view
  style::Style text;              // text on lines other than the cursor's
  style::Style cursorLine;        // text on the cursor's logical line
  style::Style lineNumber;        // line numbers of other lines
  style::Style cursorLineNumber;  // the line number of the cursor's line
  style::Style endOfBuffer;       // rows below the content
  style::Style placeholder;
  style::Style prompt;
};

enum class CursorShape { kBlock, kUnderline, kBar };

/// The cursor drawn by the text area itself (when it does not use the terminal's).
struct CursorStyle {
  style::Color color;
  CursorShape shape = CursorShape::kBlock;
  bool blink = true;
};

struct TextAreaStyles {
  TextAreaStyle focused;
  TextAreaStyle blurred;
  CursorStyle cursor;
};

/// The blink of a text area's own cursor.
struct CursorBlinkMsg {
  int id = 0;
  int tag = 0;
};

/// A value type owned by a model; Update and View run on the update thread.
///
/// Lines are wrapped at spaces (a word longer than the width is broken between clusters);
/// a row that fills the width is followed by an empty row, where the cursor goes at the
/// end of that line. The cursor always sits between grapheme clusters.
class TextArea {
 public:
  TextArea();

  // Shape.
  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  void SetPlaceholder(std::string p) { placeholder_ = std::move(p); }
  void SetShowLineNumbers(bool on) { lineNumbers_ = on; }
  /// The largest number of characters (code points, line breaks included); 0 for none.
  void SetCharLimit(int n) { charLimit_ = n; }
  /// The largest number of logical lines; 0 for none.
  void SetMaxLines(int n) { maxLines_ = n; }
  /// The whole width of the view, prompt and line numbers included.
  void SetWidth(int w);
  /// Rows shown, kept between the minimum and the maximum height.
  void SetHeight(int h);
  void SetMinHeight(int h);
  void SetMaxHeight(int h);
  /// With dynamic height the shown rows follow the wrapped line count (between the
  /// minimum and the maximum) after every change.
  void SetDynamicHeight(bool on);
  /// The keys that insert a line break ("enter" by default).
  void SetNewlineKeys(std::vector<std::string> keys) { newlineKeys_ = std::move(keys); }
  /// With the real cursor the view draws no cursor; CursorPosition tells where the
  /// terminal's own cursor goes.
  void SetVirtualCursor(bool on) { virtualCursor_ = on; }

  const TextAreaStyles& Styles() const { return styles_; }
  void SetStyles(TextAreaStyles s) { styles_ = std::move(s); }

  // Focus.
  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  // Content.
  void SetValue(std::string_view s);
  std::string Value() const;
  void Reset();
  /// Inserts s at the cursor within the limits: CR LF and CR become line breaks, tabs four
  /// blanks, other control characters are dropped.
  void InsertString(std::string_view s);
  /// Characters in the value, line breaks included.
  int Length() const;

  // Cursor and counts.
  /// To the end of the cursor's line.
  void CursorEnd();
  /// To the start of the cursor's line.
  void CursorStart();
  /// To the end of the whole value.
  void MoveToEnd();
  /// The cursor's logical line, from 0.
  int Line() const { return row_; }
  /// The cursor's byte offset in its line.
  size_t Column() const { return col_; }
  int LineCount() const { return static_cast<int>(lines_.size()); }
  /// Rows the value takes when wrapped at the width.
  int VisualLineCount() const;
  int Width() const { return width_; }
  int Height() const { return height_; }

  /// Handles keys and pastes (when focused) and blinks.
  Cmd Update(const Msg& msg);
  /// The blink command of the drawn cursor; no command with the real cursor or without
  /// blinking.
  Cmd Blink() const;
  std::string View() const;
  /// Where the terminal's cursor goes in the view (column, row), when focused.
  std::optional<Cursor> CursorPosition() const;

 private:
  struct Row {
    int line;
    size_t begin, end;
  };
  int textWidth() const;
  int gutterWidth() const;
  std::vector<Row> rowsOf(int line) const;
  std::vector<Row> allRows() const;
  int cursorRow(const std::vector<Row>& rows, int& col) const;
  bool handleKey(const KeyMsg& k);
  void insertNewline();
  void moveLeft();
  void moveRight();
  void moveVertical(int delta);
  void wordLeft();
  void wordRight();
  void deleteBack();
  void deleteForward();
  void deleteWordBack();
  void afterChange();
  void snapCursor();
  std::string renderRow(const Row& r, bool cursorHere, int number) const;

  std::vector<std::string> lines_{std::string()};
  int row_ = 0;
  size_t col_ = 0;
  int wantCol_ = -1;  // the column up and down aim for; -1 for the current one
  int offset_ = 0;    // first visual row shown

  std::string prompt_, placeholder_;
  bool lineNumbers_ = false;
  int charLimit_ = 0, maxLines_ = 0;
  int width_ = 40, height_ = 6, minHeight_ = 1, maxHeight_ = 99;
  bool dynamicHeight_ = false;
  std::vector<std::string> newlineKeys_{"enter"};
  bool virtualCursor_ = true;
  bool focused_ = false;
  TextAreaStyles styles_;

  int id_;
  int blinkTag_ = 0;
  bool blinkOn_ = true;
};

}  // namespace tarnwick::tui
