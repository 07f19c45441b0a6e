// The event connection's binary frames and the reassembly of events split over frames.
// Any bytes: decoding never crashes, holds no more than it was given, and what it decodes
// encodes to bytes that decode to the same frame (and encode the same again). A frame
// built from the bytes decodes back to itself. The bytes cut into frames and fed to the
// reassembler never give an event over its limit or larger than the payloads fed.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/time_source.h"
#include "bot/feishu/event_conn.h"
#include "bot/feishu/frame.h"
#include "fuzz.h"

namespace tarnwick::fuzz {
// Named, so that the targets can share one unity translation unit.
namespace feishuframe {
namespace {

namespace feishu = bot::feishu;

bool same(const feishu::Frame& a, const feishu::Frame& b) {
  return a.SeqID == b.SeqID && a.LogID == b.LogID && a.Service == b.Service && a.Method == b.Method &&
         a.Headers == b.Headers && a.PayloadEncoding == b.PayloadEncoding &&
         a.PayloadType == b.PayloadType && a.Payload == b.Payload && a.LogIDNew == b.LogIDNew;
}

size_t heldBytes(const feishu::Frame& f) {
  size_t n = f.PayloadEncoding.size() + f.PayloadType.size() + f.Payload.size() + f.LogIDNew.size();
  for (const auto& [k, v] : f.Headers) n += k.size() + v.size();
  return n;
}

// A clock the input moves forward.
class StepClock : public base::TimeSource {
 public:
  TimePoint Now() override { return now_; }
  base::Status SleepUntil(const base::Context&, TimePoint t) override {
    if (t > now_) now_ = t;
    return {};
  }
  void advance(Duration d) { now_ += d; }

 private:
  TimePoint now_{};
};

/// Reads the input as a sequence of values.
class Bytes {
 public:
  explicit Bytes(std::string_view d) : d_(d) {}
  bool empty() const { return d_.empty(); }
  uint8_t byte() {
    if (d_.empty()) return 0;
    auto b = static_cast<uint8_t>(d_[0]);
    d_.remove_prefix(1);
    return b;
  }
  uint64_t u64(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | byte();
    return v;
  }
  std::string text() {
    const size_t want = byte() % 24;  // taken before the size is read
    size_t n = std::min(want, d_.size());
    std::string s(d_.substr(0, n));
    d_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view d_;
};

void decodeAndRoundTrip(std::string_view data) {
  auto f = feishu::DecodeFrame(data);
  if (!f) return;
  Check(heldBytes(*f) <= data.size(), "a decoded frame holds more bytes than it was decoded from");
  Check(f->Headers.size() <= data.size() / 2, "more headers than the bytes can hold");
  std::string once = feishu::EncodeFrame(*f);
  auto again = feishu::DecodeFrame(once);
  Check(again.has_value(), "a decoded frame encodes to bytes that do not decode");
  Check(same(*f, *again), "a decoded frame does not survive encoding");
  Check(feishu::EncodeFrame(*again) == once, "encoding a frame is not stable");
}

void buildAndRoundTrip(std::string_view data) {
  Bytes in(data);
  feishu::Frame f;
  f.SeqID = in.u64(1 + in.byte() % 8);
  f.LogID = in.u64(1 + in.byte() % 8);
  f.Service = static_cast<int32_t>(in.u64(4));
  f.Method = static_cast<int32_t>(in.u64(4));
  for (int n = in.byte() % 5; n > 0; --n) {
    std::string k = in.text();
    f.Headers.emplace_back(std::move(k), in.text());
  }
  f.PayloadEncoding = in.text();
  f.PayloadType = in.text();
  f.LogIDNew = in.text();
  f.Payload = std::string(data.substr(0, in.byte()));
  auto back = feishu::DecodeFrame(feishu::EncodeFrame(f));
  Check(back.has_value(), "an encoded frame does not decode");
  Check(same(f, *back), "a frame does not survive encoding");

  auto ack = feishu::DecodeFrame(feishu::EncodeFrame(feishu::AckFrame(f, 200, std::chrono::milliseconds(7))));
  Check(ack.has_value() && ack->Header("biz_rt") == "7" && ack->Payload == "{\"code\":200}" &&
            ack->SeqID == f.SeqID && ack->Service == f.Service,
        "an acknowledgement does not carry its frame, time and code");
}

// The input as frames of one length byte each, with a step of the clock before each.
void reassemble(std::string_view data) {
  auto clock = std::make_shared<StepClock>();
  feishu::Reassembler pieces(clock);
  size_t fed = 0;
  while (data.size() >= 2) {
    auto step = static_cast<uint8_t>(data[0]);
    size_t n = std::min<size_t>(static_cast<uint8_t>(data[1]), data.size() - 2);
    std::string_view frame = data.substr(2, n);
    data.remove_prefix(2 + n);
    clock->advance(std::chrono::milliseconds(step * 50));
    auto f = feishu::DecodeFrame(frame);
    if (!f) continue;
    fed += f->Payload.size();
    auto whole = pieces.Add(*f);
    if (!whole || !*whole) continue;
    Check((*whole)->size() <= feishu::kMaxEventBytes, "an event over the limit");
    Check((*whole)->size() <= fed, "an event larger than the payloads fed");
    std::string sum = f->Header("sum");
    if (sum.empty() || sum == "1") Check(**whole == f->Payload, "a one-piece event is not its payload");
  }
}

}  // namespace
}  // namespace feishuframe

void FuzzFeishuFrame(std::string_view data) {
  using namespace feishuframe;
  decodeAndRoundTrip(data);
  buildAndRoundTrip(data);
  reassemble(data);
}

}  // namespace tarnwick::fuzz
