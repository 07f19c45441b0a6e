/*
 * Decides the encoding of a byte sequence by mark, then by zero-byte counts for unmarked UTF-16,
 * then by UTF-8 and GB18030 validity, and converts between that encoding and UTF-8 both ways.
 * UTF-16 is handled by hand here, assembling and splitting surrogate pairs. GB18030 goes through
 * iconv, whole in convertWhole or piece by piece in GB18030Decoder, which holds back an incomplete
 * trailing sequence between Write calls. When a GB18030 conversion fails, Decode and Encode return
 * their input unchanged.
 */
#include "fileutil/encoding/encoding.h"

#include <iconv.h>

#include <cerrno>

#include "base/text.h"

namespace tarnwick::fileutil::encoding {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
constexpr std::string_view kUTF16BEMark = "\xFE\xFF";

// One glibc conversion descriptor; an unavailable conversion makes ok() false.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) ::iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  // iconv_open returns (iconv_t)-1 on failure, and the destructor relies on this test to avoid
  // closing that value.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  struct Step {
    size_t consumed = 0;
    int err = 0;  // 0, EILSEQ (invalid or unmapped) or EINVAL (cut off at the end)
  };
  // Converts in, appending to out, until the end or the first sequence it cannot take.
  Step convert(std::string_view in, std::string& out) {
    // iconv takes a non-const char** for its input; the bytes are only read.
    char* src = const_cast<char*>(in.data());
    size_t left = in.size();
    char buf[4096];
    for (;;) {
      char* dst = buf;
      size_t room = sizeof buf;
      // Output goes through a fixed 4096-byte buffer. E2BIG only means the buffer filled, so its
      // bytes are appended and the loop resumes where src and left stopped.
      size_t r = ::iconv(cd_, &src, &left, &dst, &room);
      int err = r == static_cast<size_t>(-1) ? errno : 0;
      out.append(buf, static_cast<size_t>(dst - buf));
      if (err == E2BIG) continue;
      // consumed counts the bytes taken before the stop, e.g. 10 bytes ending in a cut-off 2-byte
      // sequence give consumed 8 and EINVAL.
      return {in.size() - left, err};
    }
  }

 private:
  iconv_t cd_;
};

std::optional<std::string> convertWhole(const char* to, const char* from, std::string_view in) {
  Iconv cd(to, from);
  if (!cd.ok()) return std::nullopt;
  std::string out;
  // The 3/2 factor is only a size guess; the string still grows as needed.
  out.reserve(in.size() * 3 / 2);
  // Any stop, including a cut-off tail, rejects the whole input.
  if (cd.convert(in, out).err != 0) return std::nullopt;
  return out;
}

uint16_t unitAt(std::string_view d, size_t i, bool bigEndian) {
  auto b0 = static_cast<uint8_t>(d[i]);
  auto b1 = static_cast<uint8_t>(d[i + 1]);
  return bigEndian ? static_cast<uint16_t>(b0 << 8 | b1) : static_cast<uint16_t>(b1 << 8 | b0);
}

std::string decodeUTF16(std::string_view d, bool bigEndian) {
  std::string out;
  out.reserve(d.size());
  // e.g. 7 bytes give n 6, three units.
  size_t n = d.size() & ~size_t{1};  // an odd last byte is dropped
  for (size_t i = 0; i < n; i += 2) {
    uint16_t u = unitAt(d, i, bigEndian);
    // A high surrogate pairs only when a whole next unit lies before n. E.g. D83D then DE00 give
    // 0x10000 + 0x3D*0x400 + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 2 < n) {
      uint16_t lo = unitAt(d, i + 2, bigEndian);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + (char32_t{u} - 0xD800) * 0x400 + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    // A high surrogate without a low one after it, or a lone low surrogate, becomes kRuneError.
    bool surrogate = u >= 0xD800 && u <= 0xDFFF;
    base::AppendRune(out, surrogate ? base::kRuneError : char32_t{u});
  }
  return out;
}

void putUnit(std::string& out, uint16_t u, bool bigEndian) {
  char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
  out += bigEndian ? hi : lo;
  out += bigEndian ? lo : hi;
}

std::string encodeUTF16(std::string_view text, bool bigEndian) {
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) {
    auto [r, size] = base::DecodeRune(text, i);
    i += size;
    if (r < 0x10000) {
      putUnit(out, static_cast<uint16_t>(r), bigEndian);
      continue;
    }
    // e.g. U+1F600: v is 0xF600, giving units 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    char32_t v = r - 0x10000;
    putUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)), bigEndian);
    putUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)), bigEndian);
  }
  return out;
}

bool validGB18030(std::string_view data) {
  // Validity is decided by a full conversion whose result is thrown away.
  return convertWhole("UTF-8", "GB18030", data).has_value();
}

class GB18030Decoder final : public StreamDecoder {
 public:
  bool ok() const { return cd_.ok(); }
  base::Status Write(std::string_view in, bool last, std::string& out) override {
    std::string joined;
    // Bytes held back by the previous call are prepended; joined must outlive the convert below
    // because in then points into it.
    if (!carry_.empty()) {
      joined = carry_;
      joined.append(in);
      in = joined;
    }
    carry_.clear();
    Iconv::Step step = cd_.convert(in, out);
    if (step.err == 0) return {};
    // EINVAL before the last piece means this piece ended mid-sequence: the unconsumed tail waits
    // for the next Write. E.g. 5 bytes with consumed 4 carry 1 byte.
    if (step.err == EINVAL && !last) {
      carry_.assign(in.substr(step.consumed));
      return {};
    }
    if (step.err == EINVAL) {
      return base::Fail(base::NewError("gb18030: incomplete byte sequence at end of input"));
    }
    return base::Fail(base::NewError("gb18030: invalid byte sequence"));
  }

 private:
  Iconv cd_{"UTF-8", "GB18030"};
  std::string carry_;
};

}  // namespace

Kind DetectQuick(std::string_view data) {
  if (data.starts_with(kUTF8Mark)) return Kind::UTF8BOM;
  if (data.starts_with(kUTF16LEMark)) return Kind::UTF16LE;
  if (data.starts_with(kUTF16BEMark)) return Kind::UTF16BE;
  return Kind::UTF8;
}

std::optional<Kind> DetectUTF16NoBOM(std::string_view data) {
  // Fewer than 16 bytes are too few to judge.
  if (data.size() < 16) return std::nullopt;
  size_t n = data.size() & ~size_t{1};
  uint64_t even = 0, odd = 0;
  // Zero bytes are counted by position: ASCII-range text in little-endian UTF-16 has its zero high
  // bytes at odd indexes.
  for (size_t i = 0; i < n; ++i) {
    if (data[i] != 0) continue;
    (i % 2 == 0 ? even : odd)++;
  }
  uint64_t units = n / 2;
  // Integer form of the 30 % and 5 % thresholds. E.g. 100 units with 40 odd and 2 even zero bytes:
  // 400 >= 300 and 100 >= 40, so little-endian.
  if (10 * odd >= 3 * units && units >= 20 * even) return Kind::UTF16LENoBOM;
  if (10 * even >= 3 * units && units >= 20 * odd) return Kind::UTF16BENoBOM;
  return std::nullopt;
}

Kind Detect(std::string_view data) {
  Kind quick = DetectQuick(data);
  if (quick != Kind::UTF8) return quick;
  // This test runs before the UTF-8 one because UTF-16 text full of zero bytes can also be valid
  // UTF-8.
  if (auto k = DetectUTF16NoBOM(data)) return *k;
  if (base::ValidUTF8(data)) return Kind::UTF8;
  if (validGB18030(data)) return Kind::GB18030;
  return Kind::Unknown;
}

std::string Decode(std::string_view data, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      // min keeps substr in range when Decode is given a kind whose mark is longer than data.
      return std::string(data.substr(std::min<size_t>(3, data.size())));
    case Kind::UTF16LE:
      return decodeUTF16(data.substr(std::min<size_t>(2, data.size())), false);
    case Kind::UTF16BE:
      return decodeUTF16(data.substr(std::min<size_t>(2, data.size())), true);
    case Kind::UTF16LENoBOM:
      return decodeUTF16(data, false);
    case Kind::UTF16BENoBOM:
      return decodeUTF16(data, true);
    case Kind::GB18030: {
      auto text = convertWhole("UTF-8", "GB18030", data);
      return text ? std::move(*text) : std::string(data);
    }
    default:
      return std::string(data);
  }
}

std::string Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      return std::string(kUTF8Mark) + std::string(text);
    case Kind::UTF16LE:
      return std::string(kUTF16LEMark) + encodeUTF16(text, false);
    case Kind::UTF16BE:
      return std::string(kUTF16BEMark) + encodeUTF16(text, true);
    case Kind::UTF16LENoBOM:
      return encodeUTF16(text, false);
    case Kind::UTF16BENoBOM:
      return encodeUTF16(text, true);
    case Kind::GB18030: {
      auto bytes = convertWhole("GB18030", "UTF-8", text);
      return bytes ? std::move(*bytes) : std::string(text);
    }
    default:
      return std::string(text);
  }
}

// Callers must check for nullptr, which also comes back when iconv lacks the GB18030 conversion.
std::unique_ptr<StreamDecoder> Decoder(Kind kind) {
  if (kind != Kind::GB18030) return nullptr;
  auto d = std::make_unique<GB18030Decoder>();
  if (!d->ok()) return nullptr;
  return d;
}

}  // namespace tarnwick::fileutil::encoding
