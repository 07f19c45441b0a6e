/*
 * Draws markdown as terminal lines no wider than the renderer's width. mdSource prepares the text,
 * and RenderPrepared parses it with cmark-gfm, with the table and math extensions attached.
 * renderBlock then dispatches on each block's type and writes indented lines into one output
 * string. Inline content is gathered by appendInline into one styled string and wrapped by
 * wrapAnsi. Both walks share one thread-local depth counter; past kMaxDepth a subtree is flattened
 * by flatText, which uses cmark's iterator instead of recursion.
 */
#include "cli/render/md.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "cli/render/box.h"
#include "cli/render/diffview.h"
#include "cli/render/mathnode.h"
#include "cli/render/render_internal.h"
#include "cli/render/style.h"
#include "style/width.h"
#include "style/wrap.h"

namespace tarnwick::cli {

namespace {

// Negative counts, as when an indent exceeds the width, give an empty string.
std::string spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

std::string_view rawLiteral(cmark_node* node) {
  const char* s = cmark_node_get_literal(node);
  return s ? std::string_view(s) : std::string_view();
}

// The model's text is outside input: only colours may reach the terminal from it.
std::string literal(cmark_node* node) { return stripUnsafeControls(rawLiteral(node)); }

std::string_view typeName(cmark_node* node) { return cmark_node_get_type_string(node); }

bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\n' || r == '\r'; }

// A link written as <url> (or a bare address): its only child is the address itself.
bool isAutolink(cmark_node* link) {
  cmark_node* child = cmark_node_first_child(link);
  if (!child || cmark_node_next(child) || cmark_node_get_type(child) != CMARK_NODE_TEXT) {
    return false;
  }
  const std::string_view url = cmark_node_get_url(link) ? cmark_node_get_url(link) : "";
  const std::string_view text = rawLiteral(child);
  return url == text || (url.starts_with("mailto:") && url.substr(7) == text);
}

void appendInline(std::string& out, cmark_node* node);

// Nesting of the model's markdown is outside input: below this depth the tree is walked
// recursively, deeper nodes only give their text, gathered without recursion.
constexpr int kMaxDepth = 64;
// Counts the nesting of appendInline and renderBlock together. The guard increments before its
// test, so the node reached at depth 65 is the first to be flattened.
thread_local int depth = 0;

struct DepthGuard {
  DepthGuard() { ++depth; }
  ~DepthGuard() { --depth; }
  bool tooDeep() const { return depth > kMaxDepth; }
};

// Visits every node of the subtree on enter events only. Each node that has a literal adds its
// control-stripped text, with a single space between pieces unless the previous one already ends
// in a space. All styling is dropped.
std::string flatText(cmark_node* node) {
  std::string out;
  cmark_iter* it = cmark_iter_new(node);
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* n = cmark_iter_get_node(it);
    if (ev != CMARK_EVENT_ENTER) continue;
    if (const char* lit = cmark_node_get_literal(n)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      out += stripUnsafeControls(lit);
    }
  }
  cmark_iter_free(it);
  return out;
}

void appendChildren(std::string& out, cmark_node* node) {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    appendInline(out, c);
  }
}

std::string childrenText(cmark_node* node) {
  std::string s;
  appendChildren(s, node);
  return s;
}

// Math is tested before the switch because math nodes come from the extension and carry no core
// type.
void appendInline(std::string& out, cmark_node* node) {
  const DepthGuard guard;
  if (guard.tooDeep()) {
    out += flatText(node);
    return;
  }
  if (isMathNode(node)) {
    out += italic(literal(node));
    return;
  }
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
      out += literal(node);
      return;
    case CMARK_NODE_SOFTBREAK:
      out += ' ';
      return;
    case CMARK_NODE_LINEBREAK:
      // A hard break stays a "\n" in the string; wrapAnsi later splits on it, so the break
      // survives wrapping.
      out += '\n';
      return;
    case CMARK_NODE_CODE:
      out += accent(literal(node));
      return;
    case CMARK_NODE_STRONG:
      // Strong and emphasis wrap their children's text in a single escape pair, and a child's own
      // reset ends the outer style early.
      out += bold(childrenText(node));
      return;
    case CMARK_NODE_EMPH:
      out += italic(childrenText(node));
      return;
    case CMARK_NODE_LINK:
      if (isAutolink(node)) {
        out += stripUnsafeControls(cmark_node_get_url(node));
      } else {
        appendChildren(out, node);
        const char* url = cmark_node_get_url(node);
        out += dim(" (" + stripUnsafeControls(url ? url : "") + ")");
      }
      return;
    case CMARK_NODE_HTML_INLINE:
      // Inline HTML from the model is dropped entirely.
      return;
    default:
      appendChildren(out, node);
  }
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// True for a paragraph in an item of a tight list: drawn without its empty line.
bool inTightList(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

// A list item whose first child is a paragraph puts that text on the marker's line; any other
// first block starts below the marker.
bool inlineCarrier(cmark_node* node) {
  return node && cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH;
}

void writeLines(std::string& out, const std::vector<std::string>& lines, int indent) {
  for (const auto& line : lines) out += spaces(indent) + line + "\n";
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> out;
  for (auto piece : style::Split(s, '\n')) out.emplace_back(piece);
  return out;
}

void trimTrailingNewlines(std::string& s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
}

cmark_syntax_extension* tableExtension() {
  // Registration and lookup run once per process. The result may be null, so RenderPrepared
  // attaches it only when it is found.
  static cmark_syntax_extension* ext = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return cmark_find_syntax_extension("table");
  }();
  return ext;
}

}  // namespace

std::string collectInline(cmark_node* node) { return childrenText(node); }

std::vector<std::string> wrapAnsi(std::string_view text, int limit) {
  // The floor of 4 keeps deep indents, where limit can reach zero or below, from asking for zero
  // or negative widths.
  return splitLines(style::WordWrap(text, std::max(limit, 4)));
}

bool isCJKPunct(char32_t r) {
  // ASCII is excluded first, so ASCII punctuation never counts. The ranges then cover the CJK
  // symbols and punctuation block and fullwidth punctuation. After that, any other non-ASCII
  // character in a Unicode punctuation category counts too.
  if (r < 0x80) return false;
  if ((r >= 0x3000 && r <= 0x303F) || (r >= 0xFF01 && r <= 0xFF0F) ||
      (r >= 0xFF1A && r <= 0xFF20) || (r >= 0xFF3B && r <= 0xFF3F) ||
      (r >= 0xFF5B && r <= 0xFF65)) {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

void CJKEmphasisFixer::Feed(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    // The skipper copies code spans and fences unchanged and advances i itself when it reports
    // true, so no "**" inside code is touched.
    if (skip.Copy(s, i, out)) continue;
    const char c = s[i];
    if (c == '\n') {
      // A line feed closes any open bold, so an unmatched "**" never pairs with one on a later
      // line.
      boldOpen = false;
    } else if (s.compare(i, 2, "**") == 0) {
      out += "**";
      // Only a closing marker is examined. Example: in "**注意：**文字", the second "**" follows "："
      // (U+FF1A), so a blank is added after it, giving "**注意：** 文字". i > 0 guarantees there is a
      // rune before the marker.
      if (boldOpen && i > 0) {
        const char32_t before = base::DecodeLastRune(s, i).rune;
        if (!isSpace(before) && isCJKPunct(before)) out += ' ';
      }
      boldOpen = !boldOpen;
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
}

std::string fixCJKEmphasis(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  CJKEmphasisFixer{}.Feed(s, out);
  return out;
}

void mdSource::Feed(std::string_view piece) {
  // buf_ holds only this piece's math output. prepared_ grows across calls, while math_ and cjk_
  // keep their state between pieces.
  buf_.clear();
  math_.Feed(piece, buf_);
  cjk_.Feed(buf_, prepared_);
}

std::shared_ptr<mdRenderer> newMarkdownRenderer(int width) {
  return std::make_shared<mdRenderer>(width <= 0 ? 80 : width);
}

std::string mdRenderer::Render(std::string_view markdown) {
  // Blank input returns before any parsing. A fresh mdSource per call means that no state outlives
  // the call.
  if (base::TrimSpace(markdown).empty()) return "";
  mdSource src;
  src.Feed(markdown);
  std::string out = RenderPrepared(src.Prepared());
  trimTrailingNewlines(out);
  if (out.empty()) return "";
  return out + "\n";
}

std::string mdRenderer::RenderPrepared(std::string_view source, size_t* lastBlockStart) {
  // The parser and document are created per call and both freed before returning, so no cmark
  // state outlives RenderPrepared.
  cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
  if (cmark_syntax_extension* table = tableExtension()) {
    cmark_parser_attach_syntax_extension(parser, table);
  }
  cmark_parser_attach_syntax_extension(parser, mathExtension());
  cmark_parser_feed(parser, source.data(), source.size());
  cmark_node* doc = cmark_parser_finish(parser);
  std::string out;
  renderBlocks(out, doc, 0);
  if (lastBlockStart) {
    *lastBlockStart = 0;
    cmark_node* last = cmark_node_last_child(doc);
    // With a single top-level block there is no previous sibling, and the offset stays 0.
    if (last && cmark_node_previous(last)) {
      // Byte offset of the line the last top-level block starts on (lines count from 1).
      int line = cmark_node_get_start_line(last);
      size_t at = 0;
      while (--line > 0 && at != std::string_view::npos) {
        at = source.find('\n', at);
        if (at != std::string_view::npos) ++at;
      }
      *lastBlockStart = at == std::string_view::npos ? 0 : at;
    }
  }
  cmark_node_free(doc);
  cmark_parser_free(parser);
  return out;
}

void mdRenderer::renderBlocks(std::string& out, cmark_node* node, int indent) const {
  for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
    renderBlock(out, c, indent);
  }
}

void mdRenderer::renderBlock(std::string& out, cmark_node* node, int indent) const {
  const DepthGuard guard;
  // Too deep a block is written as its flattened text, wrapped to the room left by the indent.
  if (guard.tooDeep()) {
    writeLines(out, wrapAnsi(flatText(node), width_ - indent), indent);
    return;
  }
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_PARAGRAPH:
      return renderParagraph(out, node, indent);
    case CMARK_NODE_HEADING:
      return renderHeading(out, node, indent);
    case CMARK_NODE_THEMATIC_BREAK:
      // The rule is at least 8 cells wide even when the indent leaves less room.
      out += spaces(indent) + dim(repeat("─", std::max(width_ - indent, 8))) + "\n\n";
      return;
    case CMARK_NODE_CODE_BLOCK:
      return renderFenced(out, node, indent);
    case CMARK_NODE_BLOCK_QUOTE:
      return renderBlockquote(out, node, indent);
    case CMARK_NODE_LIST:
      return renderList(out, node, indent);
    default:
      // Tables are extension nodes, recognised only by their type string. Other blocks render
      // their children, so a leaf such as raw HTML writes nothing.
      if (typeName(node) == "table") return renderTable(out, node, indent);
      renderBlocks(out, node, indent);
  }
}

void mdRenderer::renderHeading(std::string& out, cmark_node* node, int indent) const {
  const std::string text = collectInline(node);
  // Bold and accent colour share one escape pair. A level-1 heading also gets an accent rule as
  // wide as the heading's visible text.
  out += spaces(indent) + sgr("\x1b[1m" + fgSGR(cliTheme.accent.hex, cliTheme.accent.xterm), text) +
         "\n";
  if (cmark_node_get_heading_level(node) == 1) {
    out += spaces(indent) + accent(repeat("─", visibleWidth(text))) + "\n";
  }
  out += "\n";
}

void mdRenderer::renderParagraph(std::string& out, cmark_node* node, int indent) const {
  writeLines(out, wrapAnsi(collectInline(node), width_ - indent), indent);
  if (!inTightList(node)) out += "\n";
}

void mdRenderer::renderFenced(std::string& out, cmark_node* node, int indent) const {
  std::string_view body = rawLiteral(node);
  // cmark's code literal ends in "\n", so after the last line the body is empty and no extra bar
  // line appears. Lines are not wrapped.
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    out += spaces(indent) + dim("│ ") + accent(stripUnsafeControls(line)) + "\n";
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  out += "\n";
}

void mdRenderer::renderBlockquote(std::string& out, cmark_node* node, int indent) const {
  std::string inner;
  // Inner blocks are rendered at indent 0 and then prefixed line by line. Trimming removes the
  // final empty line, so the bar does not run past the quote's content; empty lines between inner
  // blocks still get a bar.
  renderBlocks(inner, node, 0);
  trimTrailingNewlines(inner);
  for (const auto& line : splitLines(inner)) {
    out += spaces(indent) + dim("▎ ") + dim(line) + "\n";
  }
  out += "\n";
}

void mdRenderer::renderList(std::string& out, cmark_node* node, int indent) const {
  const bool bullet = cmark_node_get_list_type(node) == CMARK_BULLET_LIST;
  int counter = 1;
  for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item)) {
    // Numbers come from the counter, which starts at 1 for each list. Continuation lines are
    // indented by the marker width plus one; for "10." that is indent + 4.
    const std::string marker = bullet ? "•" : fmt::format("{}.", counter);
    ++counter;
    const int m = visibleWidth(marker);
    out += spaces(indent) + accent(marker) + " ";
    cmark_node* first = cmark_node_first_child(item);
    if (!inlineCarrier(first)) {
      out += "\n";
      // With no paragraph first, the marker line ends at once, and the item's blocks follow two
      // cells further in.
      renderBlocks(out, item, indent + 2);
      continue;
    }
    const auto lines = wrapAnsi(collectInline(first), width_ - indent - m - 1);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += spaces(indent + m + 1);
      out += lines[i] + "\n";
    }
    // Blocks after the first paragraph align with the item's text, not with its marker.
    for (cmark_node* b = cmark_node_next(first); b; b = cmark_node_next(b)) {
      renderBlock(out, b, indent + m + 1);
    }
  }
  out += "\n";
}

namespace {

using Row = std::vector<std::string>;

Row collectCells(cmark_node* row) {
  Row cells;
  for (cmark_node* c = cmark_node_first_child(row); c; c = cmark_node_next(c)) {
    // Cells are trimmed so that stray spaces do not widen a column.
    cells.push_back(trimmed(collectInline(c)));
  }
  return cells;
}

// Natural widths are the widest visible cell of each column. When their sum exceeds room, each
// width is scaled by room/sum with a floor of 3, then the widest columns are shaved. Example: 40,
// 10 and 2 in room 30 scale to 23, 5 and 3 (total 31), and the 23 drops to 22. sum > room ≥ 1
// rules out division by zero.
std::vector<int> columnWidths(const std::vector<Row>& rows, size_t columns, int room) {
  std::vector<int> widths(columns, 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], visibleWidth(row[c]));
  }
  long sum = 0;
  for (int w : widths) sum += w;
  if (sum > room) {
    for (int& w : widths) w = std::max(static_cast<int>(static_cast<long>(w) * room / sum), 3);
    // The three-column floor can push the total past the room again: take the excess
    // from the widest columns, so that the table fits its width wherever it can.
    long total = 0;
    for (int w : widths) total += w;
    while (total > room) {
      auto widest = std::max_element(widths.begin(), widths.end());
      // With room of at least 3 per column, as renderTable passes, the loop always reaches room
      // before every column is down to 3.
      if (*widest <= 3) break;
      --*widest;
      --total;
    }
  }
  return widths;
}

}  // namespace

void mdRenderer::renderTable(std::string& out, cmark_node* node, int indent) const {
  std::vector<Row> rows;
  bool hasHeader = false;
  for (cmark_node* r = cmark_node_first_child(node); r; r = cmark_node_next(r)) {
    // Only the first row can be the header, and only when the extension flags it.
    if (r == cmark_node_first_child(node) && cmark_gfm_extensions_get_table_row_is_header(r)) {
      hasHeader = true;
    }
    rows.push_back(collectCells(r));
  }
  if (rows.empty() || (rows.size() == 1 && hasHeader && rows[0].empty())) return;
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  if (columns == 0) return;
  const int c = static_cast<int>(columns);
  // Subtracts the " │ " separators, 3 cells for each of the c − 1 gaps, but keeps at least 3 cells
  // per column. Example: width 80, indent 0 and 3 columns give 74 cells of text plus 6 of
  // separators.
  const int room = std::max(width_ - indent - 3 * c + 3, 3 * c);
  const std::vector<int> widths = columnWidths(rows, columns, room);
  size_t first = 0;
  if (hasHeader && !rows[0].empty()) {
    renderTableRow(out, rows[0], widths, indent, true);
    std::string rule;
    for (size_t i = 0; i < columns; ++i) {
      // "─┼─" is as wide as " │ ", so the rule's crossings line up under the separators.
      if (i > 0) rule += "─┼─";
      rule += repeat("─", widths[i]);
    }
    out += spaces(indent) + dim(rule) + "\n";
  }
  // The header row is skipped as a body row even when it was empty and not drawn.
  if (hasHeader) first = 1;
  for (size_t i = first; i < rows.size(); ++i) renderTableRow(out, rows[i], widths, indent, false);
  out += "\n";
}

void mdRenderer::renderTableRow(std::string& out, const std::vector<std::string>& cells,
                                const std::vector<int>& widths, int indent, bool header) const {
  std::vector<std::vector<std::string>> pieces;
  size_t height = 1;
  // Each cell is wrapped to its column's width, and the row is as tall as its tallest cell.
  // Columns that a short row lacks are drawn as empty cells.
  for (size_t c = 0; c < widths.size(); ++c) {
    pieces.push_back(wrapAnsi(c < cells.size() ? cells[c] : "", widths[c]));
    height = std::max(height, pieces.back().size());
  }
  const std::string sep = dim(" │ ");
  for (size_t line = 0; line < height; ++line) {
    out += spaces(indent);
    for (size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) out += sep;
      // Padding comes before bold, so header cells are bold across their full width.
      const std::string cell = padRight(line < pieces[c].size() ? pieces[c][line] : "", widths[c]);
      out += header ? bold(cell) : cell;
    }
    out += "\n";
  }
}

}  // namespace tarnwick::cli
