/*
 * Turns a PDF into text for a reference. readPDFRef copies the extractor under a mutex, calls it
 * or the default, and wraps the result in a header or a note. The default tries pdftotext, then a
 * Python interpreter running kPDFScript, each through runPDFTextCommand, which caps output at
 * kPDFOutputCap and time at the given limit. SetPDFExtractor replaces the extractor for the whole
 * process.
 */
#include "control/pdf.h"

#include <fmt/format.h>

#include <mutex>

#include "base/text.h"
#include "proc/bounded_run.h"

namespace tarnwick::control {

// Prints each page's non-empty text; when none of the three libraries imports it writes a message
// to stderr and exits 1, which runPDFTextCommand turns into an error carrying that message.
const char* const kPDFScript =
    "import sys\n"
    "p = sys.argv[1]\n"
    "try:\n"
    "    try:\n"
    "        from pypdf import PdfReader\n"
    "    except ImportError:\n"
    "        from PyPDF2 import PdfReader\n"
    "except ImportError:\n"
    "    try:\n"
    "        import pdfplumber\n"
    "    except ImportError:\n"
    "        sys.stderr.write('no supported Python PDF library found\\n')\n"
    "        sys.exit(1)\n"
    "    with pdfplumber.open(p) as pdf:\n"
    "        for page in pdf.pages:\n"
    "            t = page.extract_text() or ''\n"
    "            if t:\n"
    "                print(t)\n"
    "    sys.exit(0)\n"
    "for page in PdfReader(p).pages:\n"
    "    t = page.extract_text() or ''\n"
    "    if t:\n"
    "        print(t)\n"
    "sys.exit(0)\n";

namespace {

std::mutex extractorMu;
// Function-local static holding the extractor; every read and write goes through extractorMu, and
// an empty function means the default.
PDFExtractor& extractor() {
  static PDFExtractor fn;
  return fn;
}

constexpr auto kOutputGrace = std::chrono::seconds(1);

}  // namespace

void SetPDFExtractor(PDFExtractor fn) {
  std::lock_guard lock(extractorMu);
  extractor() = std::move(fn);
}

std::expected<CommandOutput, base::Error> runPDFTextCommand(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            std::chrono::nanoseconds limit) {
  proc::Cmd cmd;
  cmd.Path = program;
  cmd.Args = args;
  proc::BoundedRun r = proc::RunBounded(base::Context::Background(), std::move(cmd), "",
                                        kPDFOutputCap, limit, kOutputGrace);
  if (r.LimitPassed) return base::Fail(base::NewError("PDF text extraction timed out"));
  base::Error err = r.StartErr;
  // A clean start with a failing exit becomes an error named by the status; the trimmed stderr is
  // appended after a colon and marked when it was cut.
  if (!err && !r.Status->Success()) err = base::NewError(r.Status->String());
  if (err) {
    std::string errText(base::TrimSpace(r.Stderr.data));
    if (errText.empty()) return base::Fail(err);
    if (r.Stderr.truncated) errText += "\n…[truncated]…";
    return base::Fail(base::WithCause(err.message() + ": " + errText, err));
  }
  return CommandOutput{std::move(r.Stdout.data), r.Stdout.truncated};
}

std::expected<std::string, base::Error> findPython() {
  // The first of these names found on the PATH wins, in this order.
  for (const char* name : {"python3", "python", "py"}) {
    if (auto p = proc::LookPath(name)) return *p;
  }
  return base::Fail(base::NewError("python not found"));
}

std::expected<PDFText, base::Error> extractPDFTextDefault(const std::string& path) {
  // A name that begins with "-" must not read as an option.
  const std::string arg = path.starts_with("-") ? "./" + path : path;
  base::Error kept;
  // A pdftotext failure is kept so that a later Python failure or absence can report both; success
  // from either returns at once with its extractor name.
  if (auto pdftotext = proc::LookPath("pdftotext")) {
    auto out = runPDFTextCommand(*pdftotext, {"-enc", "UTF-8", "-layout", arg, "-"});
    if (out) return PDFText{std::move(out->Stdout), "pdftotext", out->Truncated};
    kept = out.error();
  }
  auto python = findPython();
  if (!python) {
    if (kept) {
      return base::Fail(base::WithCause(
          fmt::format("pdftotext failed ({}), and Python PDF libraries are not available",
                      kept.message()),
          kept));
    }
    return base::Fail(base::NewError("pdftotext and Python PDF libraries are not available"));
  }
  auto out = runPDFTextCommand(*python, {"-c", kPDFScript, arg});
  if (out) return PDFText{std::move(out->Stdout), "Python PDF library", out->Truncated};
  if (kept) {
    return base::Fail(
        base::WithCause(fmt::format("pdftotext failed ({}), Python PDF extraction failed ({})",
                                    kept.message(), out.error().message()),
                        out.error()));
  }
  return base::Fail(out.error());
}

std::string readPDFRef(const std::string& path, int64_t size) {
  PDFExtractor fn;
  {
    std::lock_guard lock(extractorMu);
    fn = extractor();
  }
  auto got = fn ? fn(path) : extractPDFTextDefault(path);
  // A failure and an empty text both give a bracketed note with the path and size rather than an
  // error, so the reference always gets some content.
  if (!got) {
    return fmt::format(
        "[PDF file {}, {} bytes — text extraction unavailable: {}. If this is a scanned/image-only "
        "PDF, use OCR or an available multimodal/vision tool with this path.]",
        path, size, got.error().message());
  }
  std::string_view text = base::TrimSpace(got->Text);
  if (text.empty()) {
    return fmt::format(
        "[PDF file {}, {} bytes — no extractable text found. It may be scanned/image-only; use OCR "
        "or an available multimodal/vision tool with this path.]",
        path, size);
  }
  std::string head = fmt::format("[PDF text extracted from {} using {}", path, got->Extractor);
  if (got->Truncated) head += fmt::format("; truncated to the first {} bytes", kPDFOutputCap);
  return head + "]\n" + std::string(text);
}

}  // namespace tarnwick::control
