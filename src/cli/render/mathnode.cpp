/*
 * Hooks dollar-sign math into cmark-gfm. When the inline parser meets "$", matchMath scans the
 * rest of that line with scanFormula. On a match it emits a CODE node whose literal is already
 * Unicode, tagged with the extension and, for "$$", with the address of kDisplayMark. isMathNode
 * and isDisplayMath recognise such nodes afterwards. Before parsing, MathNormalizer rewrites
 * backslash delimiters into dollar forms, using CodeSkipper to leave code spans and fences
 * unchanged.
 */
#include "cli/render/mathnode.h"

#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "base/text.h"
#include "cli/render/latex.h"

namespace tarnwick::cli {

namespace {

// The address marks a display formula; inline formulas carry no user data.
char kDisplayMark;

// The chunk returned by the inline parser is read through a cast, so these two fields must line up
// with the start of the library's chunk layout.
struct ChunkView {
  unsigned char* data;
  int32_t len;
};

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool blankOnly(std::string_view s) { return base::TrimSpace(s).empty(); }

// The formula at the start of line (which begins with "$"): its text, whether it is
// display math and the bytes consumed; consumed is 0 when there is none.
struct Formula {
  std::string_view text;
  bool display = false;
  size_t consumed = 0;
};

Formula scanFormula(std::string_view line) {
  if (line.empty() || line[0] != '$') return {};
  const bool display = line.size() > 1 && line[1] == '$';
  const std::string_view delim = display ? "$$" : "$";
  // For display math the search starts after "$$", so "$$x$$" closes at index 3.
  const size_t close = line.find(delim, delim.size());
  if (close == std::string_view::npos) return {};
  const std::string_view text = line.substr(delim.size(), close - delim.size());
  if (blankOnly(text)) return {};
  // Inline formulas must not start or end with a blank, and a closing "$" followed by a digit is
  // rejected, so "$a$1" stays text. Display formulas skip both checks.
  if (!display) {
    const size_t after = close + 1;
    if (text.front() == ' ' || text.back() == ' ') return {};
    if (after < line.size() && isAsciiDigit(line[after])) return {};
  }
  return {text, display, close + delim.size()};
}

cmark_node* matchMath(cmark_syntax_extension* ext, cmark_parser*, cmark_node*, unsigned char c,
                      cmark_inline_parser* in) {
  if (c != '$') return nullptr;
  // offset points at the "$" that triggered the call, so rest starts with it.
  const auto* chunk = reinterpret_cast<const ChunkView*>(cmark_inline_parser_get_chunk(in));
  const int offset = cmark_inline_parser_get_offset(in);
  std::string_view rest(reinterpret_cast<const char*>(chunk->data) + offset,
                        static_cast<size_t>(chunk->len - offset));
  // A formula never spans lines.
  if (const size_t nl = rest.find('\n'); nl != std::string_view::npos) rest = rest.substr(0, nl);
  const Formula f = scanFormula(rest);
  if (f.consumed == 0) return nullptr;
  cmark_node* node = cmark_node_new(CMARK_NODE_CODE);
  cmark_node_set_literal(node, latexToUnicode(base::TrimSpace(f.text)).c_str());
  cmark_node_set_syntax_extension(node, ext);
  // Only the mark's address is compared; inline math nodes keep null user data.
  if (f.display) cmark_node_set_user_data(node, &kDisplayMark);
  // Advancing past the closing delimiter stops the parser from seeing that "$" a second time.
  cmark_inline_parser_set_offset(in, offset + static_cast<int>(f.consumed));
  return node;
}

}  // namespace

// Built once by a static initializer. Registering "$" as the only special inline character means
// matchMath runs only at dollars.
cmark_syntax_extension* mathExtension() {
  static cmark_syntax_extension* ext = [] {
    cmark_syntax_extension* e = cmark_syntax_extension_new("math");
    cmark_llist* chars = cmark_llist_append(cmark_get_default_mem_allocator(), nullptr,
                                            reinterpret_cast<void*>(static_cast<uintptr_t>('$')));
    cmark_syntax_extension_set_special_inline_chars(e, chars);
    cmark_syntax_extension_set_match_inline_func(e, matchMath);
    return e;
  }();
  return ext;
}

bool isMathNode(cmark_node* node) {
  return cmark_node_get_type(node) == CMARK_NODE_CODE &&
         cmark_node_get_syntax_extension(node) == mathExtension();
}

bool isDisplayMath(cmark_node* node) {
  return isMathNode(node) && cmark_node_get_user_data(node) == &kDisplayMark;
}

// The caller must ensure i < s.size(). The fence is tested before a single backtick, so "```"
// flips only fenced and never flips code three times.
bool CodeSkipper::Copy(std::string_view s, size_t& i, std::string& out) {
  if (s.compare(i, 3, "```") == 0) {
    out += "```";
    fenced = !fenced;
    i += 3;
    return true;
  }
  if (s[i] == '`') {
    // Inside a fence, backticks are copied without opening a code span.
    if (!fenced) code = !code;
    out += '`';
    ++i;
    return true;
  }
  if (!fenced && !code) return false;
  out += s[i];
  ++i;
  return true;
}

void MathNormalizer::Feed(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    if (skip.Copy(s, i, out)) continue;
    const char c = s[i];
    // A backslash that ends the piece falls through and is copied as an ordinary character.
    if (c == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == '(' || n == ')') {
        out += '$';
      } else if (n == '[' || n == ']') {
        out += "$$";
        display = n == '[';
      } else if (n == '\\') {
        out += "\\\\";
      } else {
        // Only the backslash is copied; the next character is then handled on its own, so "\$$"
        // still flips display.
        out += c;
        ++i;
        continue;
      }
      i += 2;
      continue;
    }
    if (s.compare(i, 2, "$$") == 0) {
      out += "$$";
      display = !display;
      i += 2;
      continue;
    }
    // Line feeds inside an open "$$" become blanks, because matchMath never lets a formula span
    // lines.
    out += c == '\n' && display ? ' ' : c;
    ++i;
  }
}

std::string normalizeMath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  MathNormalizer{}.Feed(s, out);
  return out;
}

}  // namespace tarnwick::cli
