/*
 * Checks PDF text extraction: readPDFRef picks an extractor from what PATH offers, pdftotext or
 * else a Python PDF library, and wraps its output in a header naming the file and tool, or saying
 * why no text came out. runPDFTextCommand runs one extractor under a time limit and reports
 * failures with the exit status and standard error. Test PDFs are built in memory, and fake
 * extractors are shell scripts written into a TempTree.
 */
#include "control/pdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "control_test_util.h"
#include "support/env_override.h"
#include "support/proc_watch.h"
#include "support/temp_tree.h"

namespace tarnwick::control {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testsupport::EnvOverride;

// A one-page PDF whose page draws text (none for an empty text), with a correct xref table.
std::string onePagePDF(const std::string& text) {
  // An empty text leaves the content stream empty, so the page draws nothing and the extractors
  // find no text, which the "no text" case relies on.
  std::string stream = text.empty() ? "" : "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font "
      "<< /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  // Each object's byte offset is taken before its header is appended, because xref entries must
  // point at the "N 0 obj" line; object numbers are i + 1, so the catalog is object 1, as the
  // trailer's /Root says.
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); i++) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The subsection starts at object 0 with one entry more than there are objects, since entry 0 is
  // the free-list head; with five objects the line reads "0 6".
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Every entry is exactly 20 bytes: a ten-digit offset, a five-digit generation, and "n" with
    // its trailing space and newline; the first object, right after the 9-byte header line, gives
    // "0000000009 00000 n \n".
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string script(const TempTree& t, const std::string& rel, const std::string& body) {
  std::string p = t.write(rel, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(PDF, Extractors) {
  TempTree t;
  std::string pdf = t.write("doc.pdf", onePagePDF("Hello PDF"));
  t.write("-dash.pdf", onePagePDF("Hello PDF"));
  // The working directory moves to the tree so the relative name "-dash.pdf" resolves, letting
  // that case check that a leading dash is not read as an option.
  testutil::InDir in(t.root());
  std::string blank = t.write("blank.pdf", onePagePDF(""));
  int64_t size = static_cast<int64_t>(fs::file_size(pdf));
  int64_t blankSize = static_cast<int64_t>(fs::file_size(blank));
  fs::create_directories(t.path("py"));
  fs::create_symlink("/usr/bin/python3", t.path("py/python3"));
  // Python's -S flag skips the site module, so installed packages are not importable and the
  // script ends with exit status 1.
  script(t, "nolib/python3", "exec /usr/bin/python3 -S \"$@\"");
  fs::create_directories(t.path("none"));
  const std::string unavailable =
      "[PDF file " + pdf + ", " + std::to_string(size) + " bytes — text extraction unavailable: ";
  const std::string tail =
      ". If this is a scanned/image-only PDF, use OCR or an available multimodal/vision tool with "
      "this path.]";
  struct Case {
    std::string name;
    std::string path;  // PATH for the run; empty keeps the program's
    std::string file;
    int64_t size;
    std::string want;
  } cases[] = {
      {"pdftotext", "", pdf, size,
       "[PDF text extracted from " + pdf + " using pdftotext]\nHello PDF"},
      {"a name that looks like an option", "", "-dash.pdf", size,
       "[PDF text extracted from -dash.pdf using pdftotext]\nHello PDF"},
      {"python with pypdf", t.path("py"), pdf, size,
       "[PDF text extracted from " + pdf + " using Python PDF library]\nHello PDF"},
      {"python without libraries", t.path("nolib"), pdf, size,
       unavailable + "exit status 1: no supported Python PDF library found" + tail},
      {"neither", t.path("none"), pdf, size,
       unavailable + "pdftotext and Python PDF libraries are not available" + tail},
      {"no text", "", blank, blankSize,
       "[PDF file " + blank + ", " + std::to_string(blankSize) +
           " bytes — no extractable text found. It may be scanned/image-only; use OCR or an "
           "available multimodal/vision tool with this path.]"},
  };
  for (const Case& c : cases) {
    EnvOverride env;
    // An empty path keeps the inherited PATH; the override is undone when env leaves scope at the
    // end of each iteration.
    if (!c.path.empty()) env.Set("PATH", c.path);
    EXPECT_EQ(readPDFRef(c.file, c.size), c.want) << c.name;
  }
}

TEST(PDF, OutputCapMarksTruncation) {
  TempTree t;
  for (size_t n : {size_t(65536), size_t(65537)}) {
    script(t, "bin/pdftotext", "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a");
    EnvOverride env{{"PATH", t.path("bin") + ":/usr/bin:/bin"}};
    std::string got = readPDFRef("/x.pdf", 1);
    std::string head = got.substr(0, got.find('\n'));
    EXPECT_EQ(head, n == 65536
                        ? "[PDF text extracted from /x.pdf using pdftotext]"
                        : "[PDF text extracted from /x.pdf using pdftotext; truncated to the "
                          "first 65536 bytes]");
    // Both runs keep 65536 bytes after the header line and its newline; only the header tells
    // whether bytes were dropped.
    EXPECT_EQ(got.size() - head.size() - 1, 65536u);
  }
}

TEST(PDF, HangingExtractorIsKilledWithItsChildren) {
  TempTree t;
  // The script backgrounds a sleep, records its pid and waits, so the test passes only if the
  // timeout kills the sleeping child as well as the script.
  std::string fake = script(t, "bin/pdftotext", "sleep 30 & echo $! > " + t.path("pid") + "; wait");
  // Room for a loaded machine to run the script up to its pid file first.
  auto got = runPDFTextCommand(fake, {}, std::chrono::seconds(3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "PDF text extraction timed out");
  int pid = std::stoi(TempTree::read(t.path("pid")));
  EXPECT_TRUE(testing::Eventually([&] { return testing::ProcessGone(pid); }));
}

TEST(PDF, FailureCarriesStandardError) {
  TempTree t;
  std::string fake = script(t, "bin/x", "echo broken >&2; exit 3");
  auto got = runPDFTextCommand(fake, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "exit status 3: broken");
  std::string quiet = script(t, "bin/y", "exit 4");
  EXPECT_EQ(runPDFTextCommand(quiet, {}).error().message(), "exit status 4");
}

}  // namespace
}  // namespace tarnwick::control
