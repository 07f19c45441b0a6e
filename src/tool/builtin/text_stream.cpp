/*
 * Turns an open file and the bytes already read from it into text, then into lines. TextStream
 * gives out its first buffer before reading the file, passing everything through a decoder when
 * one is given, and is done at the first short read. LineReader pulls from it into one buffer and
 * cuts lines at line feeds, refusing overlong ones. readRest instead loads a whole file for
 * one-shot decoding.
 */
#include "tool/builtin/text_stream.h"

namespace tarnwick::tool::builtin {
namespace {

// Bytes handed to the decoder per step, whether from the first buffer or from each file read.
constexpr size_t kStreamPiece = 4096;

std::unexpected<base::Error> tooLong() {
  return base::Fail(base::NewError("line longer than " + std::to_string(kMaxLine) + " bytes"));
}

}  // namespace

// Appends 64 KiB reads until one comes back short, which is taken as end of file. The size cap
// counts bytes already in content, so a head passed in counts toward kMaxWholeFile.
base::Status readRest(fileutil::RegularFile& f, std::string& content) {
  char buf[65536];
  for (;;) {
    auto n = f.ReadFull(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    content.append(buf, *n);
    if (content.size() > kMaxWholeFile) {
      return base::Fail(
          base::NewError("file is larger than " + std::to_string(kMaxWholeFile >> 20) + " MiB"));
    }
    if (*n < sizeof buf) return {};
  }
}

TextStream::TextStream(std::string first, fileutil::RegularFile* rest,
                       std::unique_ptr<fileutil::encoding::StreamDecoder> dec)
    : first_(std::move(first)), rest_(rest), dec_(std::move(dec)) {}

TextStream::~TextStream() = default;

// A step can add nothing, so this repeats until text arrives (true) or the stream is done (false).
std::expected<bool, base::Error> TextStream::next(std::string& out) {
  while (!done_) {
    size_t before = out.size();
    if (auto st = step(out); !st) return base::Fail(st.error());
    if (out.size() > before) return true;
  }
  return false;
}

base::Status TextStream::step(std::string& out) {
  if (!dec_) {
    if (firstPos_ < first_.size()) {
      out.append(first_, firstPos_);
      firstPos_ = first_.size();
      return {};
    }
    return readRaw(out, 65536);
  }
  if (firstPos_ < first_.size()) {
    std::string_view piece = std::string_view(first_).substr(firstPos_, kStreamPiece);
    firstPos_ += piece.size();
    return dec_->Write(piece, false, out);
  }
  std::string raw;
  if (auto st = readRaw(raw, kStreamPiece); !st) return st;
  // The final flag is done_, so the decoder learns the input has ended on the same step as the
  // short read, even when that read brought no bytes.
  return dec_->Write(raw, done_, out);
}

base::Status TextStream::readRaw(std::string& out, size_t n) {
  if (!rest_) {
    done_ = true;
    return {};
  }
  size_t at = out.size();
  out.resize(at + n);
  auto got = rest_->ReadFull(out.data() + at, n);
  if (!got) {
    out.resize(at);
    return base::Fail(got.error());
  }
  out.resize(at + *got);
  if (*got < n) done_ = true;
  return {};
}

LineReader::LineReader(TextStream& in) : in_(in) { buf_.reserve(65536); }

// start_ marks the current line, and scanned_ marks where the line-feed search resumes, so no byte
// is searched twice. Example: the buffer "ab\r\ncd" yields "ab" with its CR dropped, then "cd" at
// end of file.
std::expected<bool, base::Error> LineReader::next(std::string& line) {
  for (;;) {
    size_t nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl - start_ + 1 > kMaxLine) return tooLong();
      size_t end = nl > start_ && buf_[nl - 1] == '\r' ? nl - 1 : nl;
      line.assign(buf_, start_, end - start_);
      start_ = scanned_ = nl + 1;
      return true;
    }
    if (eof_) {
      if (start_ == buf_.size()) return false;
      line.assign(buf_, start_);
      start_ = scanned_ = buf_.size();
      return true;
    }
    // Refusing before reading more keeps an endless line from growing the buffer without bound.
    if (buf_.size() - start_ >= kMaxLine) return tooLong();
    compact();
    scanned_ = buf_.size();
    auto more = in_.next(buf_);
    if (!more) return base::Fail(more.error());
    eof_ = !*more;
  }
}

void LineReader::compact() {
  if (start_ == 0) return;
  buf_.erase(0, start_);
  scanned_ -= start_;
  start_ = 0;
}

}  // namespace tarnwick::tool::builtin
