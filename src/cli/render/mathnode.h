// Math in markdown: the pre-pass that turns the LaTeX delimiters \( \) \[ \] into dollar
// forms, and the "$" inline parser, a cmark-gfm syntax extension whose nodes are CODE
// nodes tagged with the extension (so that table cells keep them) holding the formula
// converted to Unicode; a display formula ("$$") carries a user-data mark.
#pragma once
#include <string>
#include <string_view>

struct cmark_node;
struct cmark_syntax_extension;

namespace tarnwick::cli {

/// The markdown text with \( \) written as "$", \[ \] as "$$", and line feeds inside an
/// open "$$" formula turned into blanks; code spans and fences are left as written.
std::string normalizeMath(std::string_view text);

/// The "$" inline parser; created once, shared by every parser (it keeps no state).
cmark_syntax_extension* mathExtension();

/// The walk of the markdown pre-passes: "```" flips a fenced region, a lone backtick
/// outside one flips an inline code span, and inside either every character is copied
/// unchanged.
struct CodeSkipper {
  bool fenced = false, code = false;
  /// Copies s[i] (or a fence) to out and advances i when it belongs to code; false when
  /// s[i] is outside code and left to the caller.
  bool Copy(std::string_view s, size_t& i, std::string& out);
};

/// normalizeMath as a walk that can be fed a text in pieces: the state (code, an open
/// "$$") carries from one piece to the next. Each piece but the last must end just before
/// a line feed, so that no two-character form is split.
struct MathNormalizer {
  CodeSkipper skip;
  bool display = false;
  void Feed(std::string_view piece, std::string& out);
};

/// True for a node made by the math parser.
bool isMathNode(cmark_node* node);
/// True for a math node written between double dollar signs.
bool isDisplayMath(cmark_node* node);

}  // namespace tarnwick::cli
