// The event-stream line reader: a response body arriving in any pieces is read as the
// same lines as the body split at line feeds (one "\r" before each dropped), a line over
// the bound fails at that line, and each line's data payload is its trimmed "data:" rest.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz.h"
#include "platform/http_body.h"
#include "provider/stream_reader.h"

namespace tarnwick::fuzz {
namespace {

constexpr size_t kMaxLine = 64;

// The lines a reader must give, and whether a line over kMaxLine stops them.
std::vector<std::string> expectedLines(std::string_view body, bool& tooLong) {
  std::vector<std::string> lines;
  tooLong = false;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view line = body.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      tooLong = true;
      return lines;
    }
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

void checkPayload(std::string_view line) {
  auto payload = provider::SseDataPayload(line);
  std::string_view trimmed = base::TrimSpace(line);
  Check(payload.has_value() == trimmed.starts_with("data:"), "data line judged wrongly");
  if (payload) {
    Check(*payload == base::TrimSpace(trimmed.substr(5)), "payload is not the trimmed rest");
  }
}

}  // namespace

void FuzzSseLines(std::string_view data) {
  // The first byte chooses the sizes of the pieces the body arrives in.
  uint32_t seed = data.empty() ? 1 : static_cast<unsigned char>(data[0]) + 1;
  std::string_view body = data.empty() ? data : data.substr(1);
  bool tooLong = false;
  std::vector<std::string> want = expectedLines(body, tooLong);

  platform::detail::BodyBuffer buffer(1 << 24, [] {});
  std::vector<std::string> got;
  bool failed = false;
  size_t pendingLines = 0;  // complete lines offered and not yet read
  auto readReady = [&] {
    while (pendingLines > 0 && !failed) {
      auto line = buffer.ReadLine(kMaxLine);
      if (!line) {
        failed = true;
        break;
      }
      --pendingLines;
      got.push_back(std::move(*line));
    }
  };
  for (size_t i = 0; i < body.size() && !failed;) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(body.size() - i, 1 + (seed >> 16) % 23);
    std::string_view piece = body.substr(i, n);
    Check(buffer.Offer(piece), "the buffer refused a piece below its bound");
    for (char c : piece) pendingLines += c == '\n';
    i += n;
    readReady();
  }
  buffer.Finish(base::Error());
  while (!failed) {
    auto line = buffer.ReadLine(kMaxLine);
    if (!line) {
      failed = !base::Is(line.error(), base::ErrEOF());
      break;
    }
    got.push_back(std::move(*line));
  }
  Check(failed == tooLong, "a line over the bound was not refused, or a short one was");
  Check(got == want, "the lines read differ from the body's lines");
  for (const std::string& line : got) checkPayload(line);
}

}  // namespace tarnwick::fuzz
