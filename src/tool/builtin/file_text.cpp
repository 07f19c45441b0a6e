/*
 * Reads whole files for the editing tools under a size cap and a credentials check, converts
 * between their bytes and text in a detected encoding, and supplies the exact-text search and
 * replace that the edit tools build on. readWholeFile is the single reader here: readFileEncoded
 * decodes its bytes, and writeFileEncoded encodes text with a given kind before a safe write, so
 * text read and written back with the same kind keeps the file's encoding. matchLineEndings
 * chooses the form of an edit's strings that the file contains, and countOccurrences and
 * replaceOccurrences both scan left to right without overlap, so a count and a later replace see
 * the same matches.
 */
#include "tool/builtin/file_text.h"

#include "fileutil/credentials.h"
#include "fileutil/read.h"
#include "fileutil/safe_write.h"

namespace tarnwick::tool::builtin {

std::expected<std::string, base::Error> readWholeFile(const std::string& path) {
  auto tooLarge = [] {
    return base::Fail(
        base::NewError("file is larger than " + std::to_string(kMaxWholeFile >> 20) + " MiB"));
  };
  // Opening first and checking the descriptor lets the size and credentials tests apply to the
  // file actually read.
  auto file = fileutil::OpenRegularFile(path);
  if (!file) return base::Fail(file.error());
  // Judged on the opened file, so that no spelling of its path and no link swapped in
  // meanwhile hands the program's keys to an editing tool.
  if (fileutil::CredentialFiles::Now().Holds(file->info())) {
    return base::Fail(fileutil::CredentialsRefusal());
  }
  // Judged by the size on the descriptor before anything is read; the read's own limit
  // still catches a file that grows meanwhile.
  if (static_cast<uint64_t>(file->info().st_size) > kMaxWholeFile) return tooLarge();
  auto got = fileutil::ReadRegularFile(*file, kMaxWholeFile);
  if (!got) return base::Fail(got.error());
  // A truncated read means the file grew past the limit after the size check, and it is refused
  // the same way.
  if (got->Truncated) return tooLarge();
  return std::move(got->Text);
}

std::expected<EncodedText, base::Error> readFileEncoded(const std::string& path) {
  auto data = readWholeFile(path);
  if (!data) return base::Fail(data.error());
  encoding::Kind kind = encoding::Detect(*data);
  return EncodedText{encoding::Decode(*data, kind), kind};
}

base::Status writeFileEncoded(const std::string& path, std::string_view text, encoding::Kind kind) {
  return fileutil::SafeWriteFile(path, encoding::Encode(text, kind));
}

namespace {

std::string toCRLF(std::string_view s) {
  // Turning CRLF into LF first keeps existing pairs from becoming "\r\r\n": "a\r\nb\nc" becomes
  // "a\nb\nc" and then "a\r\nb\r\nc".
  std::string lf = replaceOccurrences(s, "\r\n", "\n", -1);
  return replaceOccurrences(lf, "\n", "\r\n", -1);
}

}  // namespace

MatchedEdit matchLineEndings(std::string_view content, std::string_view old, std::string_view neu) {
  MatchedEdit given{std::string(old), std::string(neu)};
  // The given strings win whenever they match literally or the file has no CRLF; the converted
  // pair is used only when it matches.
  if (content.find(old) != std::string_view::npos) return given;
  if (content.find("\r\n") == std::string_view::npos) return given;
  MatchedEdit crlf{toCRLF(old), toCRLF(neu)};
  if (content.find(crlf.Old) == std::string_view::npos) return given;
  return crlf;
}

size_t countOccurrences(std::string_view s, std::string_view needle) {
  // An empty needle counts as no match instead of matching at every position.
  if (needle.empty()) return 0;
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos;
       at = s.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string replaceOccurrences(std::string_view s, std::string_view needle, std::string_view with,
                               long n) {
  if (needle.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  // A negative n replaces every match; for "x.x.x" with "." to "-" and n 1 the result is "x-x.x".
  for (long done = 0; n < 0 || done < n; ++done) {
    size_t at = s.find(needle, from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(from, at - from));
    out.append(with);
    from = at + needle.size();
  }
  out.append(s.substr(from));
  return out;
}

base::Error readError(const std::string& path, const base::Error& cause) {
  // Not-regular and credentials errors pass through unwrapped; all others gain a "read <path>"
  // prefix.
  if (fileutil::IsNotRegular(cause) || fileutil::IsCredentialsRefusal(cause)) return cause;
  return base::Wrap("read " + path, cause);
}

base::Error invalidArgs(const base::Error& cause) { return base::Wrap("invalid args", cause); }

}  // namespace tarnwick::tool::builtin
