// The event-stream line reader: a response body arriving in any pieces is read by the HTTP
// client as the same lines as the body split at line feeds (one "\r" before each dropped),
// a line over the bound fails at that line, and each line's data payload is its trimmed
// "data:" rest. The body reaches the real client through a socket pair, written in pieces
// by a peer thread, as a response that ends when the peer closes.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "fuzz.h"
#include "platform/http.h"
#include "provider/stream_reader.h"
#include "net_peer.h"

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

  // The peer: a response head, then the body in pieces, then the end of the connection.
  const auto fds = netpeer::socketPair();
  std::jthread peer(
      netpeer::answerInPieces, fds[1],
      std::string(
          "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"),
      std::string(body), netpeer::Pieces(seed, 23));
  auto client = netpeer::clientOn(fds[0]);
  auto resp =
      client->Do(base::Context(), platform::HttpRequest{"GET", "http://sse.invalid/", {}, {}});
  Check(resp.has_value(), "the response head was not read");
  std::vector<std::string> got;
  bool failed = false;
  for (;;) {
    auto line = (*resp)->ReadLine(kMaxLine);
    if (!line) {
      failed = !base::Is(line.error(), base::ErrEOF());
      break;
    }
    got.push_back(std::move(*line));
  }
  resp->reset();  // closes our end, so a peer still writing stops
  Check(failed == tooLong, "a line over the bound was not refused, or a short one was");
  Check(got == want, "the lines read differ from the body's lines");
  for (const std::string& line : got) checkPayload(line);
}

}  // namespace tarnwick::fuzz
