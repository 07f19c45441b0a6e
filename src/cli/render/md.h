// The terminal markdown renderer: answers of the model drawn as lines of at most a given
// width, with headings, lists, quotes, code and box-drawn tables, LaTeX math turned into
// Unicode, and colours from the active palette (none when colour is off).
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"
#include "cli/render/mathnode.h"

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
  /// The blocks of a text already prepared by mdSource, each ending with its own empty
  /// line, not trimmed. When lastBlockStart is given it receives the byte offset of the
  /// line the last top-level block starts on, or 0 when there is at most one block.
  std::string RenderPrepared(std::string_view source, size_t* lastBlockStart = nullptr);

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

/// fixCJKEmphasis as a walk fed in pieces, cut just before a line feed.
struct CJKEmphasisFixer {
  CodeSkipper skip;
  bool boldOpen = false;
  void Feed(std::string_view piece, std::string& out);
};

/// The markdown source as the renderer parses it (LaTeX delimiters normalised, CJK
/// emphasis fixed), built from a text fed in pieces. The passes are left-to-right walks
/// whose state carries over, so the prepared text of a prefix is a prefix of the whole
/// text's when each piece but the last ends just before a line feed.
class mdSource {
 public:
  void Feed(std::string_view piece);
  const std::string& Prepared() const { return prepared_; }

 private:
  MathNormalizer math_;
  CJKEmphasisFixer cjk_;
  std::string buf_;
  std::string prepared_;
};

/// Puts a blank after a closing "**" that follows CJK punctuation, so that the marker
/// still closes the bold span; code spans and fences are left as written.
std::string fixCJKEmphasis(std::string_view text);
bool isCJKPunct(char32_t r);
/// The inline content of a node as one styled string.
std::string collectInline(cmark_node* node);
/// text wrapped at white space to max(limit, 4) columns, as lines.
std::vector<std::string> wrapAnsi(std::string_view text, int limit);

}  // namespace tarnwick::cli
