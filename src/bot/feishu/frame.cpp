/*
 * Encodes and decodes Frame as protobuf wire format by hand. Encoding writes the fields in number
 * order and, as proto3 does, leaves out zero integers and empty strings, except that each header
 * entry is always written. Decoding walks the tags with Reader, routes known field numbers with
 * the expected wire type to setVarintField or setBytesField, and skips anything else by its wire
 * type. Every length is checked against the remaining input, so truncated data yields an error.
 */
#include "bot/feishu/frame.h"

namespace tarnwick::bot::feishu {

namespace {

// Only these four wire types can be skipped; the group types 3 and 4 are rejected.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// Seven bits per byte, low bits first, with the high bit set on all bytes but the last; e.g. 300
// encodes as 0xAC 0x02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The tag is the field number shifted left by three, with the wire type in the low bits; e.g.
// field 5 as bytes is 42 (0x2A).
void putTag(std::string& out, uint32_t field, WireType wt) { putVarint(out, (uint64_t{field} << 3) | wt); }

void putUint(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  putTag(out, field, kVarint);
  putVarint(out, v);
}

// Proto3 encodes a negative int32 as a ten-byte varint of its sign extension.
void putInt32(std::string& out, uint32_t field, int32_t v) {
  putUint(out, field, static_cast<uint64_t>(static_cast<int64_t>(v)));
}

// always forces a field even when empty, so a header with an empty key and value still appears as
// one entry.
void putBytes(std::string& out, uint32_t field, std::string_view v, bool always = false) {
  if (v.empty() && !always) return;
  putTag(out, field, kBytes);
  putVarint(out, v.size());
  out.append(v);
}

base::Error bad(std::string_view what) { return base::NewError("feishu frame: " + std::string(what)); }

/// A cursor over protobuf bytes.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool done() const { return pos_ >= d_.size(); }

  // Reads at most ten bytes; the tenth (shift 63) may only be 0 or 1, since one bit of a uint64
  // remains.
  std::expected<uint64_t, base::Error> varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (pos_ >= d_.size()) return base::Fail(bad("truncated varint"));
      auto b = static_cast<uint8_t>(d_[pos_++]);
      if (shift == 63 && b > 1) return base::Fail(bad("varint overflow"));
      v |= uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
    return base::Fail(bad("varint too long"));
  }

  std::expected<std::string_view, base::Error> bytes() {
    auto n = varint();
    if (!n) return base::Fail(n.error());
    // Compared with the remaining size instead of adding to pos_, so a huge length cannot overflow
    // the check.
    if (*n > d_.size() - pos_) return base::Fail(bad("truncated field"));
    std::string_view v = d_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  base::Status skip(uint32_t wt) {
    size_t n = 0;
    switch (wt) {
      case kVarint:
        if (auto v = varint(); !v) return base::Fail(v.error());
        return {};
      case kBytes:
        if (auto v = bytes(); !v) return base::Fail(v.error());
        return {};
      case kFixed64: n = 8; break;
      case kFixed32: n = 4; break;
      default: return base::Fail(bad("unsupported wire type"));
    }
    if (n > d_.size() - pos_) return base::Fail(bad("truncated field"));
    pos_ += n;
    return {};
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// Returns (key, value); a repeated field keeps its last value, and a missing one stays empty.
std::expected<std::pair<std::string, std::string>, base::Error> decodeHeader(std::string_view d) {
  Reader r(d);
  std::pair<std::string, std::string> h;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return base::Fail(tag.error());
    auto field = static_cast<uint32_t>(*tag >> 3), wt = static_cast<uint32_t>(*tag & 7);
    if ((field == 1 || field == 2) && wt == kBytes) {
      auto v = r.bytes();
      if (!v) return base::Fail(v.error());
      (field == 1 ? h.first : h.second) = std::string(*v);
    } else if (auto s = r.skip(wt); !s) {
      return base::Fail(s.error());
    }
  }
  return h;
}

// Applies one known field of wire type varint.
void setVarintField(Frame& f, uint32_t field, uint64_t v) {
  switch (field) {
    case 1: f.SeqID = v; break;
    case 2: f.LogID = v; break;
    // Truncation to 32 bits makes a ten-byte negative from putInt32 decode back to the same int32;
    // e.g. -1 round-trips.
    case 3: f.Service = static_cast<int32_t>(v); break;
    case 4: f.Method = static_cast<int32_t>(v); break;
    default: break;
  }
}

// Each header field appends one pair, so duplicate keys are kept in order.
base::Status setBytesField(Frame& f, uint32_t field, std::string_view v) {
  switch (field) {
    case 5: {
      auto h = decodeHeader(v);
      if (!h) return base::Fail(h.error());
      f.Headers.push_back(std::move(*h));
      break;
    }
    case 6: f.PayloadEncoding = std::string(v); break;
    case 7: f.PayloadType = std::string(v); break;
    case 8: f.Payload = std::string(v); break;
    case 9: f.LogIDNew = std::string(v); break;
    default: break;
  }
  return {};
}

}  // namespace

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : Headers) {
    if (k == key) return v;
  }
  return "";
}

// Only the first matching entry is replaced; later duplicates stay as they are.
void Frame::SetHeader(std::string_view key, std::string value) {
  for (auto& [k, v] : Headers) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::string(key), std::move(value));
}

std::string EncodeFrame(const Frame& f) {
  std::string out;
  out.reserve(f.Payload.size() + 64 + f.Headers.size() * 24);
  putUint(out, 1, f.SeqID);
  putUint(out, 2, f.LogID);
  putInt32(out, 3, f.Service);
  putInt32(out, 4, f.Method);
  for (const auto& [k, v] : f.Headers) {
    std::string h;
    putBytes(h, 1, k);
    putBytes(h, 2, v);
    putBytes(out, 5, h, true);
  }
  putBytes(out, 6, f.PayloadEncoding);
  putBytes(out, 7, f.PayloadType);
  putBytes(out, 8, f.Payload);
  putBytes(out, 9, f.LogIDNew);
  return out;
}

std::expected<Frame, base::Error> DecodeFrame(std::string_view data) {
  Reader r(data);
  Frame f;
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag) return base::Fail(tag.error());
    auto field = static_cast<uint32_t>(*tag >> 3), wt = static_cast<uint32_t>(*tag & 7);
    // Field number 0 is invalid in protobuf, so it is an error instead of being skipped.
    if (field == 0) return base::Fail(bad("field number 0"));
    // A known field with an unexpected wire type falls through to skip, so it is ignored instead
    // of misread.
    if (field <= 4 && wt == kVarint) {
      auto v = r.varint();
      if (!v) return base::Fail(v.error());
      setVarintField(f, field, *v);
    } else if (field >= 5 && field <= 9 && wt == kBytes) {
      auto v = r.bytes();
      if (!v) return base::Fail(v.error());
      if (auto s = setBytesField(f, field, *v); !s) return base::Fail(s.error());
    } else if (auto s = r.skip(wt); !s) {
      return base::Fail(s.error());
    }
  }
  return f;
}

}  // namespace tarnwick::bot::feishu
