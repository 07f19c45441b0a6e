// The binary frame of the event connection: one protobuf message per websocket message,
// encoded and decoded by hand (varints and length-delimited fields; unknown fields skipped).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::bot::feishu {

inline constexpr int32_t kMethodControl = 0;
inline constexpr int32_t kMethodData = 1;

/// One frame. Field numbers: 1 SeqID, 2 LogID, 3 service, 4 method, 5 headers (key 1,
/// value 2), 6 payloadEncoding, 7 payloadType, 8 payload, 9 LogIDNew.
struct Frame {
  uint64_t SeqID = 0;
  uint64_t LogID = 0;
  int32_t Service = 0;
  int32_t Method = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string PayloadEncoding;
  std::string PayloadType;
  std::string Payload;
  std::string LogIDNew;

  /// The first value of a header, or empty.
  std::string Header(std::string_view key) const;
  /// Replaces the header's value or appends it.
  void SetHeader(std::string_view key, std::string value);
};

std::string EncodeFrame(const Frame& f);
std::expected<Frame, base::Error> DecodeFrame(std::string_view data);

}  // namespace tarnwick::bot::feishu
