/*
 * Renders file diffs for the terminal. diffBlock builds a header from the tool name, the path and
 * the +/- counts, and diffBody turns each unified-diff line into a numbered row. Each diff line
 * and the path go through stripUnsafeControls; diff text is then tab-expanded and cut to width,
 * and only then syntax-highlighted by a source-highlight instance built on first use. When that
 * instance cannot be built, or throws, plain text is shown. Added and removed rows keep their
 * background colour because reapplyBG restores it after every reset the highlighter emits.
 */
#include "cli/render/diffview.h"

#include <re2/re2.h>
#include <srchilite/bufferedoutput.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/outlangdefparserfun.h>
#include <srchilite/parsestyles.h>
#include <srchilite/preformatter.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>
#include <srchilite/textstyleformatter.h>
#include <srchilite/textstyleformatterfactory.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "cli/render/box.h"
#include "cli/render/style.h"
#include "cli/render/toolcard.h"
#include "i18n/format.h"
#include "i18n/language.h"
#include "style/sgr.h"
#include "style/width.h"
#include "tool/args.h"

#ifndef TW_HIGHLIGHT_DATA_DIR
// With an empty build-time directory, findDataDir returns "" when no copy sits beside the program,
// and the system style files are used.
#define TW_HIGHLIGHT_DATA_DIR ""
#endif

namespace tarnwick::cli {

// Keeps printable text, tabs and SGR escapes. Every other escape sequence, C0 controls, DEL and C1
// controls are dropped, and lone bytes that are not UTF-8 become U+FFFD. Example: "a\x1b[31mb\x07"
// becomes "a\x1b[31mb".
std::string stripUnsafeControls(std::string_view s) {
  // Most text holds nothing to remove: no C0 byte, DEL or lead byte of a C1 control.
  const bool clean = std::none_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // In UTF-8, U+0080–U+009F are encoded as 0xC2 followed by 0x80–0x9F, so 0xC2 flags every C1
    // control. Text without any of these flagged bytes is returned as it is, even if it holds
    // other bytes that are not UTF-8.
    return c < 0x20 || c == 0x7f || c == 0xc2;
  });
  if (clean) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c == style::kEsc) {
      const size_t n = style::EscapeLength(s, i);
      if (style::IsSgr(s.substr(i, n))) out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      // Tab is the only C0 control kept; newlines are dropped too.
      if (c == '\t') out += '\t';
      ++i;
      continue;
    }
    const auto r = base::DecodeRune(s, i);
    // C1 controls (U+0080–U+009F) act as escape introducers on some terminals. A byte that
    // is not UTF-8 becomes U+FFFD: kept raw, a lone 0xC2 would join the byte after a removed
    // control ("\xC2\x01\x9B" -> CSI) or after the end of this text into a C1 control.
    if (r.rune == base::kRuneError && r.size == 1) {
      out += "\xEF\xBF\xBD";
    } else if (!(r.rune >= 0x80 && r.rune <= 0x9f)) {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Tab stops fall every 4 columns, and each code point counts as one column, whatever its display
// width. Example: "ab\tc" is at column 2 at the tab, which becomes 2 spaces, giving "ab  c".
std::string expandTabs(std::string_view s) {
  if (s.find('\t') == std::string_view::npos) return std::string(s);
  std::string out;
  int col = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\t') {
      const int n = 4 - col % 4;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
      continue;
    }
    const size_t size = base::DecodeRune(s, i).size;
    out.append(s.substr(i, size));
    ++col;
    i += size;
  }
  return out;
}

std::string clampPlain(std::string_view s, int width) {
  // A zero or negative width is raised to 1.
  return style::Cut(expandTabs(s), std::max(width, 1));
}

namespace {

std::string& highlightDataDir() {
  // Set only through setHighlightDataDir; empty means no override.
  static std::string dir;
  return dir;
}

// The data directory: set by a test, else the copy beside the program (installed in
// <prefix>/bin with the data in <prefix>/share, or the build tree), else the one
// configured at build time.
std::string findDataDir() {
  if (!highlightDataDir().empty()) return highlightDataDir();
  std::error_code ec;
  // If the link cannot be read, only the build-time directory is tried. For a program at
  // /usr/bin/x, /usr/share/tarnwick/highlight is tried first, then
  // /usr/bin/share/tarnwick/highlight. A directory counts only if it holds terminal256.outlang.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& root : {exe.parent_path().parent_path(), exe.parent_path()}) {
      const auto dir = root / "share/tarnwick/highlight";
      if (std::filesystem::exists(dir / "terminal256.outlang", ec)) return dir.string();
    }
  }
  return TW_HIGHLIGHT_DATA_DIR;
}

bool hasFile(const std::string& dir, const char* name) {
  std::error_code ec;
  return !dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / name, ec);
}

/// The highlighter's formatters and lexers, built once; used from one thread.
class Highlighter {
 public:
  // out_ is built on stream_, which is declared before it and so already exists. The program's own
  // style files are used only when terminal256.outlang is present; otherwise the system's esc256
  // files are used. Language definitions always load from the system directory. Any exception
  // leaves the constructor and reaches highlighter().
  Highlighter() : out_(stream_) {
    ourDir_ = findDataDir();
    systemDir_ = srchilite::Settings::retrieveDataDir();
    const bool ours = hasFile(ourDir_, "terminal256.outlang");
    srchilite::TextStylesPtr styles =
        ours ? srchilite::parse_outlang_def(ourDir_.c_str(), "terminal256.outlang")
             : srchilite::parse_outlang_def(systemDir_.c_str(), "esc256.outlang");
    manager_ = std::make_unique<srchilite::FormatterManager>(
        srchilite::FormatterPtr(new srchilite::TextStyleFormatter("$text", &out_)));
    factory_ = std::make_unique<srchilite::TextStyleFormatterFactory>(styles, &pre_, nullptr,
                                                                      manager_.get());
    std::string bodyBg;
    if (ours && hasFile(ourDir_, "github-dark.style")) {
      srchilite::parseStyles(ourDir_, "github-dark.style", factory_.get(), bodyBg);
    } else {
      srchilite::parseStyles(systemDir_, "esc256.style", factory_.get(), bodyBg);
    }
    factory_->addDefaultFormatter();
    // Points every formatter at out_, so all output collects in stream_.
    for (auto* f : factory_->getFormatterCollection()) f->setBufferedOutput(&out_);
    if (hasFile(ourDir_, "lang.map")) {
      ourMap_ = std::make_unique<srchilite::LangMap>(ourDir_, "lang.map");
      ourMap_->open();
    }
    systemMap_ = std::make_unique<srchilite::LangMap>(systemDir_, "lang.map");
    systemMap_->open();
  }

  // The state is reset on every call, so each line is highlighted on its own, and a construct such
  // as a block comment does not carry over to the next line. The stream is emptied and its flags
  // cleared before each use.
  std::string Highlight(std::string_view fileName, std::string_view line) {
    srchilite::SourceHighlighter& hl = highlighterFor(langFor(fileName));
    hl.setCurrentState(hl.getMainState());
    hl.clearStateStack();
    stream_.str("");
    stream_.clear();
    srchilite::FormatterParams params;
    hl.setFormatterParams(&params);
    hl.highlightParagraph(std::string(line));
    return stream_.str();
  }

 private:
  // Only the file's base name is looked up: in the program's own map first, then the system's.
  // When neither knows it, nohilite.lang is used.
  std::string langFor(std::string_view fileName) {
    const std::string base = std::filesystem::path(std::string(fileName)).filename().string();
    std::string lang;
    if (ourMap_) lang = ourMap_->getMappedFileNameFromFileName(base);
    if (lang.empty()) lang = systemMap_->getMappedFileNameFromFileName(base);
    return lang.empty() ? "nohilite.lang" : lang;
  }

  // One SourceHighlighter per language is cached for the life of the process.
  srchilite::SourceHighlighter& highlighterFor(const std::string& lang) {
    auto it = byLang_.find(lang);
    if (it != byLang_.end()) return *it->second;
    auto state = srchilite::Instances::getLangDefManager()->getHighlightState(systemDir_, lang);
    auto hl = std::make_unique<srchilite::SourceHighlighter>(state);
    hl->setFormatterManager(manager_.get());
    hl->setOptimize(false);
    return *byLang_.emplace(lang, std::move(hl)).first->second;
  }

  std::ostringstream stream_;
  srchilite::BufferedOutput out_;
  srchilite::PreFormatter pre_;
  std::unique_ptr<srchilite::FormatterManager> manager_;
  std::unique_ptr<srchilite::TextStyleFormatterFactory> factory_;
  std::unique_ptr<srchilite::LangMap> ourMap_, systemMap_;
  std::map<std::string, std::unique_ptr<srchilite::SourceHighlighter>> byLang_;
  std::string ourDir_, systemDir_;
};

Highlighter* highlighter() {
  // Built on the first call. A failure is kept as nullptr, so building is never tried again, and
  // the object is never deleted.
  static Highlighter* h = []() -> Highlighter* {
    try {
      return new Highlighter();
    } catch (...) {
      return nullptr;
    }
  }();
  return h;
}

}  // namespace

// Has effect only before the first highlight, because the directory is read only when the instance
// is built.
void setHighlightDataDir(std::string dir) { highlightDataDir() = std::move(dir); }

std::string highlightCode(std::string_view fileName, std::string_view line) {
  // An empty line returns at once, without building the highlighter.
  if (line.empty()) return "";
  Highlighter* h = highlighter();
  if (!h) return std::string(line);
  try {
    std::string out = h->Highlight(fileName, line);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  } catch (...) {
    return std::string(line);
  }
}

// Highlighting runs on text that is already cut, so escapes never count toward the width and are
// never split.
std::string highlightClamped(std::string_view text, std::string_view fileName, int width) {
  std::string clamped = clampPlain(text, width);
  if (!colorEnabled) return clamped;
  return highlightCode(fileName, clamped);
}

namespace {

const RE2& hunkPattern() {
  // The groups are the old start, old count, new start and new count; both counts are optional.
  // Text after the closing @@ is allowed.
  static const RE2 re("^@@ -(\\d+)(?:,(\\d+))? \\+(\\d+)(?:,(\\d+))? @@", RE2::Quiet);
  return re;
}

struct Hunk {
  int oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
  bool oldHasCount = false, newHasCount = false;
};

// A group that did not match has null data, and atoi turns its empty view into 0. The HasCount
// flags record whether a count was written. Example: "@@ -7 +7,2 @@" gives oldStart 7 with no old
// count, and newStart 7 with newCount 2.
bool parseHunk(std::string_view line, Hunk& h) {
  re2::StringPiece g[4];
  if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), hunkPattern(), &g[0], &g[1],
                         &g[2], &g[3])) {
    return false;
  }
  auto view = [](const re2::StringPiece& p) { return std::string_view(p.data(), p.size()); };
  h.oldStart = atoi(view(g[0]));
  h.oldCount = atoi(view(g[1]));
  h.oldHasCount = g[1].data() != nullptr;
  h.newStart = atoi(view(g[2]));
  h.newCount = atoi(view(g[3]));
  h.newHasCount = g[3].data() != nullptr;
  return true;
}

// Decimal digits, ignoring the sign; 0 has 1 digit.
int digits(long long n) {
  int d = 1;
  for (n = n < 0 ? -n : n; n >= 10; n /= 10) ++d;
  return d;
}

// Returns "" when the arguments are not a JSON object or "path" is not a string.
std::string diffPath(std::string_view argsJSON) {
  const auto parsed = base::ParseJson(argsJSON);
  if (!parsed || !parsed->is_object()) return "";
  const nlohmann::json* v = tool::FindKey(*parsed, "path");
  if (!v || !v->is_string()) return "";
  return stripUnsafeControls(v->get_ref<const std::string&>());
}

}  // namespace

// The whole string must be an int. Empty input, trailing characters or a value out of range give
// 0, so "12a" gives 0, while "-5" gives -5.
int atoi(std::string_view s) {
  int v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return 0;
  return v;
}

// Pads on the left with spaces and never shortens a longer number.
std::string lpad(int n, int width) {
  std::string s = std::to_string(n);
  if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

// Appends bg after every reset, so the row background continues past the highlighter's colour
// resets: "X<reset>Y" becomes "X<reset><bg>Y".
std::string reapplyBG(std::string_view highlighted, std::string_view bg) {
  std::string out;
  out.reserve(highlighted.size() + 32);
  for (size_t i = 0;;) {
    const size_t at = highlighted.find(style::kReset, i);
    if (at == std::string_view::npos) {
      out.append(highlighted.substr(i));
      return out;
    }
    out.append(highlighted.substr(i, at - i + style::kReset.size())).append(bg);
    i = at + style::kReset.size();
  }
}

// The gutter fits the largest start+count over all hunk headers, counting 1 when a count is
// omitted, and is at least 2 digits wide. Example: "@@ -98,5 +98,5 @@" gives 103, so 3 digits.
int gutterWidth(const std::vector<std::string_view>& lines) {
  long long maxEnd = 0;
  for (std::string_view line : lines) {
    Hunk h;
    if (!parseHunk(line, h)) continue;
    maxEnd =
        std::max(maxEnd, static_cast<long long>(h.oldStart) + (h.oldHasCount ? h.oldCount : 1));
    maxEnd =
        std::max(maxEnd, static_cast<long long>(h.newStart) + (h.newHasCount ? h.newCount : 1));
  }
  return std::max(digits(maxEnd), 2);
}

// A zero count is left out; when both are zero the result is "", and diffBlock adds no stat.
std::string diffStat(const event::FileDiff& d) {
  std::string out;
  if (d.Added > 0) out += green("+" + std::to_string(d.Added));
  if (d.Removed > 0) {
    if (!out.empty()) out += ' ';
    out += red("-" + std::to_string(d.Removed));
  }
  return out;
}

// The row is two spaces, the gutter, a space, the sign, a space, then the text cut to cells-2.
// With width 80 and gutter 3, cells is 74 and the text gets 72 cells, so a coloured row fills
// exactly 80. Without colour there is no padding. With colour, filler stretches the background to
// the full text width, and the final reset ends it.
std::string diffBar(char sign, std::string_view text, std::string_view path, int width,
                    std::string_view bg, int lineNo, std::string_view signColor, int gutter) {
  const std::string number = dim(lpad(lineNo, gutter));
  const int cells = std::max(width - gutter - 3, 4);
  const std::string cut = clampPlain(text, cells - 2);
  if (!colorEnabled) return "  " + number + " " + sign + " " + cut;
  std::string code = highlightCode(path, cut);
  if (!code.empty()) code = reapplyBG(code, bg);
  const std::string filler(static_cast<size_t>(std::max(cells - 2 - visibleWidth(cut), 0)), ' ');
  std::string out = "  " + number + " ";
  out.append(bg).append(signColor).append(1, sign).append(style::kReset).append(bg);
  out += " " + code + filler;
  out.append(style::kReset);
  return out;
}

std::string diffContext(std::string_view text, std::string_view path, int width, int lineNo,
                        int gutter) {
  // Three spaces stand where bar rows have " sign ", so the text starts in the same column.
  return "  " + dim(lpad(lineNo, gutter)) + "   " +
         highlightClamped(text, path, width - gutter - 4);
}

// Trailing newlines and the ---/+++ file header are dropped. '+' rows show and advance the new
// line number, '-' rows the old one, and context rows show the new number and advance both. Rows
// before any hunk header are numbered from 0.
std::vector<std::string> diffBody(const event::FileDiff& d, std::string_view path, int width,
                                  int maxLines) {
  std::vector<std::string> out;
  if (d.Diff.empty()) return out;
  std::string_view text = d.Diff;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string_view> lines = style::Split(text, '\n');
  if (lines.size() >= 2 && lines[0].starts_with("--- ") && lines[1].starts_with("+++ ")) {
    lines.erase(lines.begin(), lines.begin() + 2);
  }
  const int gutter = gutterWidth(lines);
  const cliPalette& t = cliTheme;
  const std::string addBG = bgSGR(t.diffAddBG.hex, t.diffAddBG.xterm);
  const std::string delBG = bgSGR(t.diffDelBG.hex, t.diffDelBG.xterm);
  const std::string addFG = fgSGR(t.success.hex, t.success.xterm);
  const std::string delFG = fgSGR(t.err.hex, t.err.xterm);
  int oldNo = 0, newNo = 0, hunks = 0;
  for (std::string_view raw : lines) {
    if (raw.empty()) continue;
    // Controls are stripped before line[0] is read; rest is the text after the sign.
    const std::string line = stripUnsafeControls(raw);
    if (line.empty()) continue;
    const std::string_view rest = std::string_view(line).substr(1);
    switch (line[0]) {
      case '+':
        out.push_back(diffBar('+', rest, path, width, addBG, newNo++, addFG, gutter));
        break;
      case '-':
        out.push_back(diffBar('-', rest, path, width, delBG, oldNo++, delFG, gutter));
        break;
      case '@': {
        Hunk h;
        // A header that does not parse leaves the counters as they are, but still counts as a
        // hunk, so ⋮ appears between hunks and never before the first.
        if (parseHunk(line, h)) oldNo = h.oldStart, newNo = h.newStart;
        if (++hunks > 1) out.push_back("  " + dim("⋮"));
        break;
      }
      case '\\':
        out.push_back("  " + dim(clampPlain(line, width - 2)));
        break;
      default:
        // A line that does not start with a space is shown whole as context.
        out.push_back(diffContext(line[0] == ' ' ? rest : std::string_view(line), path, width,
                                  newNo, gutter));
        ++oldNo, ++newNo;
    }
  }
  // maxLines of 0 or less means no limit. Otherwise maxLines-1 rows are kept and a notice counts
  // the rest: 30 rows with maxLines 10 keep 9 and report 21 hidden.
  if (maxLines > 0 && static_cast<int>(out.size()) > maxLines) {
    const int hidden = static_cast<int>(out.size()) - maxLines + 1;
    out.resize(static_cast<size_t>(maxLines - 1));
    out.push_back("  " + dim(i18n::Format(i18n::Active().DiffFoldedFmt, hidden)));
  }
  return out;
}

std::vector<std::string> diffBlock(std::string_view toolName, std::string_view argsJSON,
                                   const event::FileDiff& d, int width, int maxLines) {
  // An empty diff gives no lines at all, not even the header.
  if (d.Diff.empty()) return {};
  const std::string path = diffPath(argsJSON);
  std::string header = "  " + toolDot(toolName) + " " + toolHead(toolName, path, width);
  if (const std::string stat = diffStat(d); !stat.empty()) header += "  " + stat;
  std::vector<std::string> out{std::move(header)};
  for (auto& line : diffBody(d, path, width, maxLines)) out.push_back(std::move(line));
  return out;
}

}  // namespace tarnwick::cli
