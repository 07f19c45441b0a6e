// Pastes into the chat input: long texts folded behind a label until the prompt is sent,
// pasted images saved as attachments and referenced by a label, pasted file paths turned
// into @-references.
#include "cli/chat/paste.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/env.h"
#include "base/text.h"
#include "cli/chat/model.h"
#include "control/image.h"
#include "fileutil/path.h"

namespace tarnwick::cli {

namespace {

// A paste is folded at 1000 characters (counted as runes) or at 5 lines.
constexpr size_t kFoldChars = 1000;
constexpr int kFoldLines = 5;

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Case-insensitive only when prefix is given in lower case, since just the text is lowered.
bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::AsciiLower(s.substr(0, prefix.size())) == prefix;
}

// The markdown image links' targets when the text is nothing but such links and blanks.
std::vector<std::string> markdownImageTargets(std::string_view text) {
  // Scans for ![alt](target), taking the text up to the first ')'. Everything else collects in
  // rest, and any non-blank leftover rejects the whole text. "![a](x.png) ![b](y.png)" gives
  // {"x.png","y.png"}.
  std::vector<std::string> targets;
  std::string rest;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '!' && i + 1 < text.size() && text[i + 1] == '[') {
      const size_t close = text.find(']', i + 2);
      if (close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == '(') {
        const size_t end = text.find(')', close + 2);
        if (end != std::string_view::npos) {
          targets.emplace_back(text.substr(close + 2, end - close - 2));
          i = end + 1;
          continue;
        }
      }
    }
    rest += text[i++];
  }
  if (targets.empty() || !base::TrimSpace(rest).empty()) return {};
  return targets;
}

// An empty list is false.
bool allImageSources(const std::vector<std::string>& items) {
  return !items.empty() && std::all_of(items.begin(), items.end(), [](const std::string& s) {
    return looksLikeImageSource(s);
  });
}

// OR-ing with 0x20 lower-cases letters, so 'A'..'F' also map to 10..15. Anything else gives -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The path of a file:// URL, percent escapes decoded; nothing when it does not parse.
std::optional<std::string> fileURLPath(std::string_view url) {
  std::string_view rest = url.substr(7);  // after "file://"
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view path = rest.substr(slash);
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size() || hexValue(path[i + 1]) < 0 || hexValue(path[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
    i += 2;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

// CRLF and lone CR each count as one break, so "a\r\nb\rc" gives 3. A trailing break adds a line,
// so "a\n" gives 2.
int pastedLineCount(std::string_view text) {
  if (text.empty()) return 0;
  const std::string s = replaceAll(replaceAll(std::string(text), "\r\n", "\n"), "\r", "\n");
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

bool shouldFoldPastedText(std::string_view text) {
  return base::RuneCount(text) >= kFoldChars || pastedLineCount(text) >= kFoldLines;
}

bool isDataImage(std::string_view text) { return startsWithFold(base::TrimSpace(text), "data:image/"); }

// Only CRLF is folded before splitting on LF. Each line is trimmed and blank ones are dropped.
std::vector<std::string> nonEmptyPasteLines(std::string_view text) {
  const std::string s = replaceAll(std::string(text), "\r\n", "\n");
  std::vector<std::string> out;
  std::string_view rest = s;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return out;
}

// The extension is taken from the last dot, and only when no slash or backslash follows it, so
// "x.png/y" fails. Comparison is case-insensitive, and the file's existence is not checked.
bool looksLikeImageSource(std::string_view text) {
  if (isDataImage(text)) return true;
  const std::optional<std::string> path = pastedImagePath(text);
  if (!path) return false;
  const size_t dot = path->rfind('.');
  if (dot == std::string::npos || path->find_first_of("/\\", dot) != std::string::npos) return false;
  const std::string ext = base::AsciiLower(path->substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

// Tried in order: one data URL, markdown image links, one source per non-empty line, then
// whitespace-separated words. Words need at least two, since a single word already passed as a
// line. Any non-image item rejects that whole form.
std::vector<std::string> pastedImageSources(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return {};
  if (isDataImage(trimmed)) return {std::string(trimmed)};
  if (auto links = markdownImageTargets(trimmed); !links.empty()) return links;
  if (auto lines = nonEmptyPasteLines(trimmed); allImageSources(lines)) return lines;
  std::vector<std::string> words;
  for (std::string_view w : base::Fields(trimmed)) words.emplace_back(w);
  if (words.size() > 1 && allImageSources(words)) return words;
  return {};
}

std::optional<std::string> pastedImagePath(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.starts_with('@')) s.remove_prefix(1);
  const bool quoted = s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''));
  if (quoted) {
    while (!s.empty() && isQuote(s.front())) s.remove_prefix(1);
    while (!s.empty() && isQuote(s.back())) s.remove_suffix(1);
  }
  if (s.empty()) return std::nullopt;
  if (!quoted && s.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  if (startsWithFold(s, "http://") || startsWithFold(s, "https://")) return std::nullopt;
  std::string path(s);
  if (startsWithFold(s, "file://")) {
    auto p = fileURLPath(s);
    if (!p) return std::nullopt;
    path = std::move(*p);
  }
  if (path.starts_with("~/")) {
    const std::string home = base::env::Get("HOME");
    if (!home.empty()) path = home + path.substr(1);
  }
  return fileutil::CleanPath(path);
}

std::expected<std::string, base::Error> savePastedImageSource(std::string_view source) {
  const std::string_view s = base::TrimSpace(source);
  if (isDataImage(s)) return control::SaveImageDataURL(s);
  if (auto path = pastedImagePath(s)) return control::SaveImageFile(*path);
  return base::Fail(base::NewError("unsupported pasted image source"));
}

// The input's height follows its line count, kept between 1 and 5 rows.
void chatTUI::growInputToFit() { input.SetHeight(std::clamp(input.LineCount(), 1, 5)); }

// Only the label goes into the input; the text waits in pastedBlocks until expandPastedBlocks
// restores it. Image labels draw from the same nextPasteID counter, so no two labels share a
// number.
void chatTUI::insertFoldedPaste(std::string_view text) {
  const std::string label = fmt::format("[Pasted text #{} · {} lines]", nextPasteID++, pastedLineCount(text));
  pastedBlocks.push_back({label, std::string(text), false});
  input.InsertString(label + " ");
}

void chatTUI::insertImageRef(std::string_view path) {
  const std::string label = fmt::format("[image #{}]", nextPasteID++);
  // For an image, the stored text is "@path", which replaces the label on expansion.
  pastedBlocks.push_back({label, "@" + std::string(path), true});
  input.InsertString(label + " ");
  growInputToFit();
  updateCompletion();
}

// Returns true once the text is recognised as image sources, even when every save fails. Failures
// only raise notices, so the paste is not also inserted as text.
bool chatTUI::attachPastedImages(std::string_view text) {
  const std::vector<std::string> sources = pastedImageSources(text);
  if (sources.empty()) return false;
  for (const std::string& source : sources) {
    auto saved = savePastedImageSource(source);
    if (saved) {
      insertImageRef(*saved);
    } else {
      notice("paste image: " + saved.error().message());
    }
  }
  return true;
}

// A path counts only if it contains a separator and names something that exists and is not a
// directory; a bare file name never becomes a reference.
std::pair<std::string, bool> chatTUI::pastedFileRef(std::string_view text) const {
  const std::optional<std::string> path = pastedImagePath(text);
  if (!path || path->find_first_of("/\\") == std::string::npos) return {{}, false};
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {{}, false};
  return {"@" + *path, true};
}

// A text block expands to its label, a blank line, then the text between Begin and End lines
// naming the label. An image block becomes its @path. Every occurrence is replaced, and the label
// inside the replacement is not replaced again.
std::string chatTUI::expandPastedBlocks(std::string_view line) const {
  std::string out(line);
  for (const pastedBlock& b : pastedBlocks) {
    if (out.find(b.label) == std::string::npos) continue;
    const std::string with =
        b.image ? b.text : fmt::format("{0}\n\n--- Begin {0} ---\n{1}\n--- End {0} ---", b.label, b.text);
    out = replaceAll(std::move(out), b.label, with);
  }
  return out;
}

// Labels of stored blocks still present in line, in storage order.
std::vector<std::string> chatTUI::pasteLabelsIn(std::string_view line) const {
  std::vector<std::string> labels;
  for (const pastedBlock& b : pastedBlocks) {
    if (line.find(b.label) != std::string_view::npos) labels.push_back(b.label);
  }
  return labels;
}

// While any of these choosers or dialogs is open or being typed into, a long paste is not folded.
bool chatTUI::pasteGoesUnfolded() const {
  const chatDialogs& d = *dialogs;
  return chooserTyping() || pendingApproval.has_value() || clearConfirmOpen() || rewindOpen() ||
         resumePickOpen() || mcpOpen() || mcpImportOpen() || d.skillPickOpen();
}

std::optional<tui::Cmd> chatTUI::handlePaste(const tui::PasteMsg& p) {
  // Images are attached only when state is 0; otherwise the paste falls through to the cases
  // below.
  if (state == 0 && attachPastedImages(p.text)) return finalize({});
  // Every paste that changes the input refreshes the completion popup, so Enter never
  // accepts a suggestion made for the text before the paste.
  if (auto [ref, ok] = pastedFileRef(p.text); ok) {
    input.InsertString(ref + " ");
    growInputToFit();
    updateCompletion();
    return finalize({});
  }
  // Returning nullopt means this handler did not take the paste.
  if (pasteGoesUnfolded() || !shouldFoldPastedText(p.text)) return std::nullopt;
  insertFoldedPaste(p.text);
  growInputToFit();
  updateCompletion();
  return finalize({});
}

// Unlike handlePaste, no state or dialog check applies: text is inserted as a file reference, a
// folded block, or as typed.
std::optional<tui::Cmd> chatTUI::handleClipboardPaste(const clipboardPasteMsg& m) {
  if (m.err) {
    notice("paste: " + m.err.message());
    return std::nullopt;
  }
  if (!m.path.empty()) {
    insertImageRef(m.path);
    return std::nullopt;
  }
  if (attachPastedImages(m.text)) return finalize({});
  if (auto [ref, ok] = pastedFileRef(m.text); ok) {
    input.InsertString(ref + " ");
  } else if (shouldFoldPastedText(m.text)) {
    insertFoldedPaste(m.text);
  } else {
    input.InsertString(m.text);
  }
  growInputToFit();
  updateCompletion();
  return finalize({});
}

void chatTUI::handleClipboardImage(const clipboardImageMsg& m) {
  if (m.err) {
    notice("paste image: " + m.err.message());
    return;
  }
  insertImageRef(m.path);
}

}  // namespace tarnwick::cli
