// read_file: a window of numbered lines of a text file in its own encoding. Plain UTF-8
// and GB18030 files are streamed (a bounded sample decides the encoding and the scan stops
// after the window); UTF-16 files are decoded whole.
#include <fmt/format.h>
#include <sys/stat.h>

#include "fileutil/credentials.h"
#include "fileutil/read.h"
#include "tool/args.h"
#include "tool/builtin/builtin.h"
#include "tool/builtin/file_text.h"
#include "tool/builtin/paths.h"
#include "tool/builtin/text_stream.h"

namespace tarnwick::tool::builtin {
namespace {

// The first read. It is big enough for readOpen to spot a byte-order mark, to guess UTF-16 without
// one, and to look for a NUL byte before anything more is read.
constexpr size_t kHeadSize = 8192;
// Total bytes, head included, that encoding::Detect may see for a file with no mark. The rest of
// the file reaches the decoder through the stream without being examined.
constexpr size_t kSampleSize = 262144;
// Lines shown when limit is absent or below 1.
constexpr int64_t kDefaultLimit = 2000;

constexpr std::string_view kReadFileDescription =
    "Read a text file with optional line offset/limit. Output prefixes each line with its "
    "1-based number (e.g. `   42→...`) so subsequent edit_file calls can target exact lines. "
    "Use `offset` and `limit` to page through large files; the tool reports total length and "
    "pagination hints in a trailer.";

constexpr std::string_view kReadFileSchema = R"json({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "File path"},
    "offset": {"type": "integer", "minimum": 0, "description": "0-based line offset to start reading from (default 0)"},
    "limit": {"type": "integer", "minimum": 1, "description": "Maximum lines to return (default 2000)"}
  },
  "required": ["path"]
})json";

std::expected<std::string, base::Error> scan(TextStream& in, int64_t offset, int64_t limit) {
  LineReader lines(in);
  std::vector<std::string> shown;
  int64_t count = 0;
  bool more = false;
  std::string line;
  for (;;) {
    auto got = lines.next(line);
    if (!got) return base::Fail(base::Wrap("scan", got.error()));
    if (!*got) break;
    ++count;
    if (count <= offset) continue;
    if (static_cast<int64_t>(shown.size()) >= limit) {
      more = true;
      break;
    }
    shown.push_back(line);
  }
  if (count == 0) return std::string("(empty file)");
  // With limit at least 1, the window can't be empty and full at once, so the loop reached end of
  // file and count is the total.
  if (shown.empty())
    return fmt::format("(offset {} is past EOF — file has {} lines)", offset, count);
  int64_t last = offset + static_cast<int64_t>(shown.size());
  int width = static_cast<int>(std::to_string(last).size());
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    out += fmt::format("{:>{}}→{}\n", offset + static_cast<int64_t>(i) + 1, width, shown[i]);
  }
  if (more) out += fmt::format("\n[more lines below; pass offset={} to continue]\n", last);
  return out;
}

// Up to want bytes of the file; filled tells whether all came. A failed read only ends
// the piece early.
std::string readUpTo(fileutil::RegularFile& f, size_t want, bool& filled) {
  std::string out(want, '\0');
  auto n = f.ReadFull(out.data(), want);
  size_t got = n ? *n : 0;
  out.resize(got);
  filled = n && got == want;
  return out;
}

struct ReadArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};

// ArgReader keeps the first problem it meets, and that is checked once after all three fields are
// read. Out-of-range numbers are clamped rather than refused: a negative offset becomes 0, and a
// limit below 1 (absent included) becomes 2000.
std::expected<ReadArgs, base::Error> parseReadArgs(std::string_view args) {
  ArgReader r(args);
  ReadArgs a;
  r.Path("path", a.path);
  r.Int("offset", a.offset);
  r.Int("limit", a.limit);
  if (r.Err()) return base::Fail(invalidArgs(r.Err()));
  if (a.path.empty()) return base::Fail(base::NewError("path is required"));
  if (a.offset < 0) a.offset = 0;
  if (a.limit < 1) a.limit = kDefaultLimit;
  return a;
}

class ReadFile final : public Tool {
 public:
  explicit ReadFile(std::string workDir) : workDir_(std::move(workDir)) {}
  std::string Description() const override { return std::string(kReadFileDescription); }
  std::string Name() const override { return "read_file"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kReadFileSchema); }

  // The context is unused; run's text or error becomes the tool result.
  Result Execute(const base::Context&, std::string_view args) override {
    return ResultOf(run(args));
  }

 private:
  std::expected<std::string, base::Error> run(std::string_view args) const {
    auto a = parseReadArgs(args);
    if (!a) return base::Fail(a.error());
    std::string path = resolveIn(workDir_, a->path);
    struct stat st {};
    // Checked before opening so that a folder gets a hint toward ls. A failed stat falls through,
    // and the open then reports the error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::NewError(path +
                         " is a directory, not a file — use the ls tool to list it, or read a "
                         "specific file inside it"));
    }
    auto file = fileutil::OpenRegularFile(path);
    if (!file) return base::Fail(readError(path, file.error()));
    // The refusal comes after opening and is matched on the opened file's info against the
    // credential files known at this moment.
    if (fileutil::CredentialFiles::Now().Holds(file->info())) {
      return base::Fail(fileutil::CredentialsRefusal());
    }
    return readOpen(path, *file, a->offset, a->limit);
  }

  // Picks a stream for scan from the head. A UTF-8 mark drops its three bytes and streams raw
  // bytes. UTF-16, marked or guessed, is read whole, bounded by readRest, and decoded at once.
  // Otherwise a NUL in the head refuses the file, and the rest is streamed through a decoder
  // chosen from a sample of at most 256 KiB.
  static std::expected<std::string, base::Error> readOpen(const std::string& path,
                                                          fileutil::RegularFile& f, int64_t offset,
                                                          int64_t limit) {
    bool headFull = false;
    std::string head = readUpTo(f, kHeadSize, headFull);
    encoding::Kind mark = encoding::DetectQuick(head);
    if (mark == encoding::Kind::UTF8BOM) {
      TextStream text(head.substr(3), &f);
      return scan(text, offset, limit);
    }
    std::optional<encoding::Kind> wide;
    if (mark == encoding::Kind::UTF16LE || mark == encoding::Kind::UTF16BE) {
      wide = mark;
    } else {
      wide = encoding::DetectUTF16NoBOM(head);
    }
    if (wide) {
      // readRest appends the remainder to head, so the whole file is decoded in one call.
      if (auto st = readRest(f, head); !st) return base::Fail(readError(path, st.error()));
      TextStream text(encoding::Decode(head, *wide), nullptr);
      return scan(text, offset, limit);
    }
    if (head.find('\0') != std::string::npos) {
      return base::Fail(base::NewError("binary file " + path +
                                       " (NUL byte detected); use `bash hexdump` or another tool"));
    }
    std::string sample = std::move(head);
    std::string_view detectOn = sample;
    // A short head means the file has already ended, so the head alone is the sample and nothing
    // more is read.
    if (headFull) {
      bool restFull = false;
      sample += readUpTo(f, kSampleSize - kHeadSize, restFull);
      detectOn = sample;
      // A sample that stops short of the file's end may stop inside a character.
      if (size_t nl = sample.rfind('\n'); restFull && nl != std::string::npos) {
        detectOn = detectOn.substr(0, nl + 1);
      }
    }
    encoding::Kind kind = encoding::Detect(detectOn);
    // The stream starts with the whole sample, not the trimmed detectOn, so no bytes are lost; the
    // file's remaining bytes follow from f.
    TextStream text(std::move(sample), &f, encoding::Decoder(kind));
    return scan(text, offset, limit);
  }

  const std::string workDir_;
};

}  // namespace

std::shared_ptr<Tool> NewReadFile(std::string workDir) {
  return std::make_shared<ReadFile>(std::move(workDir));
}

}  // namespace tarnwick::tool::builtin
