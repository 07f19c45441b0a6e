// The text of PDF files named by @-references, extracted by pdftotext or else by a Python
// PDF library, each run bounded in time and output, its whole process group killed at the
// limit. Extraction never fails the reference: problems become a note for the model.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwick::control {

inline constexpr size_t kPDFOutputCap = 65536;

struct PDFText {
  std::string Text;
  std::string Extractor;  // "pdftotext" or "Python PDF library"
  bool Truncated = false;
};

using PDFExtractor = std::function<std::expected<PDFText, base::Error>(const std::string& path)>;

/// The content of a PDF reference: a header and the extracted text, or a note saying why
/// there is none.
std::string readPDFRef(const std::string& path, int64_t size);

/// Replaces the extractor readPDFRef uses; an empty function restores the default.
void SetPDFExtractor(PDFExtractor fn);

std::expected<PDFText, base::Error> extractPDFTextDefault(const std::string& path);
std::expected<std::string, base::Error> findPython();

struct CommandOutput {
  std::string Stdout;
  bool Truncated = false;
};
/// Runs program with args for at most limit; its whole group is killed at the limit.
std::expected<CommandOutput, base::Error> runPDFTextCommand(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::nanoseconds limit = std::chrono::seconds(8));

/// The Python program passed with -c: pypdf, else PyPDF2, else pdfplumber.
extern const char* const kPDFScript;

}  // namespace tarnwick::control
