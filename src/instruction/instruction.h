// Instruction documents (tarnwick.md, AGENTS.md, CLAUDE.md and their .local.md variants)
// and the memory block they make with the project's saved-memory index: discovery from the
// user directory and from the git root down to the project, @-imports, the block for the
// system prompt, quick notes appended to a document, and the host checks the documents
// declare.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "instruction/verify_check.h"
#include "memory/store.h"

namespace tarnwick::instruction {

inline constexpr std::string_view kScopeUser = "user";
inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopeAncestor = "ancestor";
inline constexpr std::string_view kScopeLocal = "local";

/// Largest part of one imported file that is read; the rest is cut with a note.
inline constexpr size_t kMaxImportBytes = 256 * 1024;
/// Bounds of all the imports of one load together: files imported and text inserted. The
/// first import past either keeps its line with a marker, and so does every later one.
inline constexpr size_t kMaxImportCount = 256;
inline constexpr size_t kMaxImportTotalBytes = 1024 * 1024;

/// How a load treats the project's documents.
struct LoadOptions {
  /// The user trusts this project: its documents may be links to files outside the project
  /// tree and may import files outside it. Untrusted (the default), a document of the
  /// project tree (the git root, else the project directory) and every file it imports
  /// import only files inside that tree, links resolved. No document ever reads from
  /// /proc, /sys or /dev. A refused import keeps its line.
  bool trustedProject = false;
};

/// One loaded document.
struct Source {
  std::string Path;   // searched directory joined with the file name
  std::string Scope;  // one of the kScope values
  std::string Body;   // trimmed, imports expanded
  bool operator==(const Source&) const = default;
};

/// The loaded memory of one project. Never changed after loading; reloading makes a new
/// one.
struct Set {
  std::vector<Source> Docs;  // discovery order
  memory::Store Store;
  std::string Index;    // the store's index, trimmed
  std::string CWD;      // the project directory the set was loaded for
  std::string UserDir;  // may be empty
  LoadOptions Options;  // what the set was loaded with, so a reload keeps the same trust
};

/// The tree an untrusted project's own files are confined to: the real path of the git root
/// above projectDir ("" means "."), else of projectDir itself.
std::string ProjectTree(std::string_view projectDir);
/// The real path of a project file that may be read, or empty when it is refused: links are
/// resolved, nothing under /proc, /sys or /dev is read, and unless trusted the file must
/// lie inside tree (ProjectTree). The rule for the project's documents, and for every
/// other file the project supplies as instructions (commands, skills).
std::string AdmitProjectFile(const std::string& path, std::string_view tree, bool trusted);

/// Loads the documents of projectDir ("" means ".") and userDir (may be empty) and the
/// project's saved-memory index. Never fails: what cannot be read is left out.
Set Load(std::string_view projectDir, std::string_view userDir, const LoadOptions& opts = {});

/// True for an absent set, or one without documents whose index is blank.
bool Empty(const Set* s);
/// The memory block for a system prompt; empty for an empty set.
std::string Block(const Set* s);
/// The prompt with the block appended after one blank line.
std::string Compose(std::string_view systemPrompt, const Set* s);

/// The document that quick notes of scope go to; empty for "user" without a user directory.
std::string DocPath(const Set& s, std::string_view scope);
/// Appends note, made one line, as a bullet under the document's "## Notes" heading. The
/// file is written in place; the directory is made when missing. A target that is not a
/// regular file (a FIFO, a device) is refused at once.
base::Status AppendDoc(const std::string& path, std::string_view note);

/// The verify bullets under each document's "tarnwick host checks" heading, each command
/// once, in document order.
std::vector<VerifyCheck> ExtractHostChecks(const std::vector<Source>& docs);

/// Expands the @-import lines of a body (exposed for tests and tools that show documents):
/// baseDir resolves relative imports, selfPath starts the import chain. Bounded like one
/// load and never reading /proc, /sys or /dev, but not confined to a project tree.
std::string ExpandImports(std::string_view body, std::string_view baseDir,
                          std::string_view selfPath);

}  // namespace tarnwick::instruction
