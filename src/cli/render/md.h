// The terminal markdown renderer: answers of the model drawn as lines of at most a given
// width, with headings, lists, quotes, code and box-drawn tables, LaTeX math turned into
// Unicode, and colours from the active palette (none when colour is off).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"

struct cmark_node;

namespace tarnwick::cli {

/// A renderer for one width; replaced, not resized. Render keeps its working state in
/// the call, so one renderer serves any number of calls from one thread at a time.
class mdRenderer : public agent::Renderer {
 public:
  explicit mdRenderer(int width) : width_(width) {}
  /// The terminal text for a markdown text; "" for blank input, otherwise ending with
  /// exactly one "\n". Never fails.
  std::string Render(std::string_view markdown) override;
  int Width() const { return width_; }

 private:
  void renderBlocks(std::string& out, cmark_node* node, int indent) const;
  void renderBlock(std::string& out, cmark_node* node, int indent) const;
  void renderHeading(std::string& out, cmark_node* node, int indent) const;
  void renderParagraph(std::string& out, cmark_node* node, int indent) const;
  void renderList(std::string& out, cmark_node* node, int indent) const;
  void renderFenced(std::string& out, cmark_node* node, int indent) const;
  void renderBlockquote(std::string& out, cmark_node* node, int indent) const;
  void renderTable(std::string& out, cmark_node* node, int indent) const;
  void renderTableRow(std::string& out, const std::vector<std::string>& cells,
                      const std::vector<int>& widths, int indent, bool header) const;

  int width_;
};

/// A renderer for width columns; 0 or less means 80.
std::shared_ptr<mdRenderer> newMarkdownRenderer(int width);

/// Puts a blank after a closing "**" that follows CJK punctuation, so that the marker
/// still closes the bold span; code spans and fences are left as written.
std::string fixCJKEmphasis(std::string_view text);
bool isCJKPunct(char32_t r);
/// The inline content of a node as one styled string.
std::string collectInline(cmark_node* node);
/// text wrapped at white space to max(limit, 4) columns, as lines.
std::vector<std::string> wrapAnsi(std::string_view text, int limit);

}  // namespace tarnwick::cli
