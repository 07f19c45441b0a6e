/*
 * Keeps one Markdown file per memory plus a MEMORY.md index in the store's directory, holding no
 * state between calls. Save and Delete slug the given name and change the memory file first. They
 * then rebuild the whole index: readEntries parses the current index into a slug-keyed map, the
 * caller adds or drops one slug, and writeIndex writes the map back in order. indexLine writes
 * index lines and linkSlug reads them back, so the escaping in escapeLabel and the
 * unescaped-bracket search in linkSlug must stay in step. List ignores the index and reads the
 * memory files themselves.
 */
#include "memory/store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/text.h"
#include "fileutil/replace.h"
#include "fileutil/write.h"
#include "frontmatter/frontmatter.h"
#include "memory/files.h"

namespace tarnwick::memory {
namespace {

constexpr std::string_view kIndexName = "MEMORY.md";

std::string indexPath(const Store& s) { return joinPath(s.Dir, kIndexName); }

// Falls back to the slug with its dashes made spaces when the title is blank after collapsing:
// title "  " with slug "prefers-tabs" gives "prefers tabs".
std::string displayTitle(std::string_view title, std::string_view slugText) {
  std::string t = oneLine(title);
  if (!t.empty()) return t;
  std::string out(slugText);
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

// The label of an index line, escaped so that the line links exactly one file: brackets,
// parentheses and backslashes get a backslash, line breaks become spaces.
std::string escapeLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '\n' || c == '\r') {
      out += ' ';
      continue;
    }
    if (c == '[' || c == ']' || c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// For title "Prefers tabs", slug "prefers-tabs" and description "Uses tabs" this gives "- [Prefers
// tabs](prefers-tabs.md) — Uses tabs". The link target needs no escaping because slug keeps only
// a-z, 0-9 and dashes.
std::string indexLine(std::string_view title, std::string_view slugText,
                      std::string_view description) {
  return "- [" + escapeLabel(displayTitle(title, slugText)) + "](" + std::string(slugText) +
         ".md) \u2014 " + oneLine(description);
}

// True when the character at i is escaped by an odd run of backslashes before it.
bool escapedAt(std::string_view line, size_t i) {
  // Counts backslashes walking left from i and stops at the start of the line. In `a\\](` the "]"
  // has two backslashes before it, an even run, so it is not escaped.
  size_t n = 0;
  while (n < i && line[i - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// The slug of the first "](<slug>.md)" link in line, or empty. A "]" escaped with a
// backslash belongs to the label and opens no link.
std::string linkSlug(std::string_view line) {
  size_t from = 0;
  for (;;) {
    // Each "](" without an odd backslash run before it starts a candidate. A target that does not
    // end in ".md", or is only ".md", is passed over and the search resumes one byte later. A
    // missing ")" ends the search with no slug.
    size_t open = line.find("](", from);
    if (open == std::string_view::npos) return "";
    from = open + 1;
    if (escapedAt(line, open)) continue;
    size_t start = open + 2;
    size_t close = line.find(')', start);
    if (close == std::string_view::npos) return "";
    std::string_view target = line.substr(start, close - start);
    if (target.size() > 3 && target.ends_with(".md")) {
      return std::string(target.substr(0, target.size() - 3));
    }
  }
}

// The index entries by slug, without the entry of skip.
std::map<std::string, std::string> readEntries(const Store& s, std::string_view skip) {
  std::map<std::string, std::string> entries;
  auto content = readFile(indexPath(s));
  if (!content) return entries;
  std::string_view text = *content;
  size_t start = 0;
  // The <= reads the text after the last newline as a line too; a file ending in a newline yields
  // one final empty line, which has no link and is dropped.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    std::string sl = linkSlug(line);
    // Lines without a memory link, such as the "# Memory" heading and blank lines, are dropped
    // here, so any other text in the index disappears on the next rewrite. A slug listed twice
    // keeps its last line.
    if (sl.empty() || sl == skip) continue;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing carriage returns are stripped just before this, so an index saved with CRLF endings
    // is written back with plain newlines.
    entries[sl] = std::string(line);
  }
  return entries;
}

// Replaces the whole index with the heading and the given lines in slug byte order. For example
// "a-b" sorts before "ab", since '-' is below the letters.
base::Status writeIndex(const Store& s, const std::map<std::string, std::string>& entries) {
  std::string out = "# Memory\n\n";
  for (const auto& [sl, line] : entries) out += line + "\n";  // std::map sorts by bytes
  return fileutil::WriteRegularFile(indexPath(s), out);
}

// The front matter holds the slug as name, the title only when it is non-blank, the description on
// one line and the normalized type under metadata. The body is trimmed and followed by one
// newline.
std::string memoryFile(const Memory& m, std::string_view slugText) {
  std::string out = "---\nname: " + std::string(slugText) + "\n";
  std::string title = oneLine(m.Title);
  if (!title.empty()) out += "title: " + title + "\n";
  out += "description: " + oneLine(m.Description) + "\n";
  out += "metadata:\n  type: " + NormalizeType(m.Type) + "\n";
  out += "---\n\n";
  out += std::string(base::TrimSpace(m.Body)) + "\n";
  return out;
}

// Removes path; a refusal for permissions is retried once after granting the owner
// write access to the file and its directory.
base::Status removeMemoryFile(const std::string& path) {
  // A file that is already gone counts as removed, so deleting an unknown name succeeds.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  // errno is saved at once because the stat and chmod calls below can overwrite it.
  int err = errno;
  if (err != EACCES && err != EPERM) return base::Fail(fileutil::PathError("remove", path, err));
  struct stat st {};
  // The chmod results are ignored and the second unlink decides the outcome. Masking with 07777
  // keeps the existing permission bits and adds owner read-write on the file and owner
  // read-write-search on the directory.
  if (::stat(path.c_str(), &st) == 0) ::chmod(path.c_str(), (st.st_mode & 07777) | 0600);
  std::string dir = dirName(path);
  if (::stat(dir.c_str(), &st) == 0) ::chmod(dir.c_str(), (st.st_mode & 07777) | 0700);
  // A second refusal is reported with the errno of this attempt.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(fileutil::PathError("remove", path, errno));
}

bool isDirEntry(const std::string& dir, const dirent* e) {
  // Uses d_type when the filesystem fills it in, where a symbolic link is not DT_DIR. The lstat
  // fallback does not follow links either, so both paths treat a link to a directory as a file.
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  std::string p = joinPath(dir, e->d_name);
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string NormalizeType(std::string_view t) {
  // Trims and lower-cases first, so " User " becomes "user"; empty or unknown text becomes
  // "project".
  std::string v = base::AsciiLower(base::TrimSpace(t));
  if (v == kTypeUser || v == kTypeFeedback || v == kTypeProject || v == kTypeReference) return v;
  return std::string(kTypeProject);
}

std::string slug(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  std::string out;
  bool dash = false;
  // Decodes one character at a time and lower-cases it through utf8proc. Only ASCII letters and
  // digits survive, so "Café Notes!" gives "caf-notes".
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune r = base::DecodeRune(s, i);
    i += r.size;
    int32_t lower = utf8proc_tolower(static_cast<int32_t>(r.rune));
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    if (!keep) {
      dash = true;
      continue;
    }
    // A dash is written only before a kept character and only after some output. This drops
    // leading and trailing separators and collapses runs: "  --Hi  there-- " gives "hi-there".
    if (dash && !out.empty()) out += '-';
    dash = false;
    out += static_cast<char>(lower);
  }
  return out;
}

std::string oneLine(std::string_view s) {
  std::string out;
  // Joins the fields from base::Fields with one space between each pair.
  for (std::string_view f : base::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string slugify(std::string_view projectDir) {
  // Uses the absolute path when absPath succeeds and the cleaned path otherwise. "/home/u/proj"
  // becomes "-home-u-proj" and "C:\work" becomes "C--work".
  auto abs = absPath(projectDir);
  std::string p = abs ? *abs : cleanPath(projectDir);
  for (char& c : p) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return p;
}

Store StoreFor(std::string_view userDir, std::string_view projectDir) {
  // An empty userDir gives a Store with an empty Dir, which every method treats as unavailable.
  if (userDir.empty()) return Store{};
  return Store{joinPath(joinPath(joinPath(userDir, "projects"), slugify(projectDir)), "memory")};
}

std::string Store::Index() const {
  if (!Available()) return "";
  auto content = readFile(indexPath(*this));
  // A missing or unreadable index gives an empty string, the same as an unavailable store.
  return content ? std::string(base::TrimSpace(*content)) : std::string();
}

SaveResult Store::Save(const Memory& m) const {
  if (!Available()) return {"", base::NewError(std::string(kErrUnavailable))};
  std::string sl = slug(m.Name);
  if (sl.empty()) return {"", base::NewError(std::string(kErrNeedsName))};
  // The directory is created on each save. The memory file is written before the index, so a
  // failed index write still leaves the fact on disk, with its path returned alongside the error.
  if (auto st = mkdirAll(Dir); !st) return {"", st.error()};
  std::string path = joinPath(Dir, sl + ".md");
  if (auto st = fileutil::WriteRegularFile(path, memoryFile(m, sl)); !st) return {"", st.error()};
  // Reading the entries without this slug and then setting it replaces the line of a reused name
  // instead of adding a second one.
  auto entries = readEntries(*this, sl);
  entries[sl] = indexLine(m.Title, sl, m.Description);
  if (auto st = writeIndex(*this, entries); !st) return {path, st.error()};
  return {path, {}};
}

base::Status Store::Delete(std::string_view name) const {
  if (!Available()) return base::Fail(base::NewError(std::string(kErrUnavailable)));
  std::string sl = slug(name);
  if (sl.empty()) return base::Fail(base::NewError(std::string(kErrNeedsName)));
  if (auto st = removeMemoryFile(joinPath(Dir, sl + ".md")); !st) return st;
  // The index is rewritten from the remaining entries even when the file was already missing,
  // which drops any stale line for that slug.
  return writeIndex(*this, readEntries(*this, sl));
}

std::vector<Memory> Store::List() const {
  std::vector<Memory> out;
  if (!Available()) return out;
  DIR* d = ::opendir(Dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  // Names are collected and the directory closed before any file is read. MEMORY.md, names not
  // ending in ".md" and directories are skipped.
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == kIndexName || !n.ends_with(".md")) continue;
    if (isDirEntry(Dir, e)) continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const std::string& n : names) {
    auto content = readFile(joinPath(Dir, n));
    if (!content) continue;
    frontmatter::Document doc = frontmatter::Split(*content);
    Memory m;
    auto get = [&](const char* k) {
      auto it = doc.Meta.find(k);
      return it == doc.Meta.end() ? std::string() : it->second;
    };
    m.Name = get("name");
    // A file whose front matter has no name is listed under its file name without ".md".
    if (m.Name.empty()) m.Name = n.substr(0, n.size() - 3);
    m.Title = get("title");
    m.Description = get("description");
    // The type passes through NormalizeType, so a missing or unknown one reads as "project".
    m.Type = NormalizeType(get("type"));
    m.Body = std::string(base::TrimSpace(doc.Body));
    out.push_back(std::move(m));
  }
  // Sorts by Name, not by file name, so a file whose front matter names another slug appears at
  // that slug's place.
  std::sort(out.begin(), out.end(),
            [](const Memory& a, const Memory& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace tarnwick::memory
