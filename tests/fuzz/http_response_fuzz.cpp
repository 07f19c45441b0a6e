// The HTTP client's response path: any bytes a server may send (status line, head, chunked
// or length-framed or closing body, chunk extensions, trailers, gzip or deflate) reach the
// real client through a socket pair, written in pieces by a peer thread. Whatever arrives,
// the client answers with a response or an error, never with more body than the bytes
// could carry, never with a line holding its line feed, and the read ends.
#include <cstdint>
#include <string>
#include <thread>

#include "base/text.h"
#include "fuzz.h"
#include "platform/http.h"
#include "net_peer.h"

namespace tarnwick::fuzz {
namespace {

constexpr size_t kMaxBody = 4 << 20;  // what the reader takes before it stops reading
// zlib's best ratio is about 1032:1; the client decodes at most that much per encoded byte.
constexpr size_t kInflateRatio = 1032;

bool namesCoding(std::string_view bytes) {
  std::string lower = base::AsciiLower(bytes);
  return lower.find("content-encoding") != std::string::npos;
}

}  // namespace

void FuzzHttpResponse(std::string_view data) {
  // The first byte chooses how the body is read and the sizes of the pieces it arrives in.
  const unsigned mode = data.empty() ? 0 : static_cast<unsigned char>(data[0]);
  std::string_view wire = data.empty() ? data : data.substr(1);

  const auto fds = netpeer::socketPair();
  std::jthread peer(netpeer::answerInPieces, fds[1], std::string(), std::string(wire),
                    netpeer::Pieces(mode + 1u, 61));
  auto client = netpeer::clientOn(fds[0]);
  auto resp = client->Do(base::Context(), platform::HttpRequest{"GET", "http://fuzz.invalid/", {}, {}});
  if (!resp) {
    Check(!resp.error().message().empty(), "a failure without a message");
    return;
  }
  size_t body = 0;
  base::Error err;
  switch (mode % 3) {
    case 0:
      while (body < kMaxBody) {
        auto line = (*resp)->ReadLine(1 << 10);
        if (!line) {
          err = line.error();
          break;
        }
        Check(line->find('\n') == std::string::npos, "a line holds its line feed");
        body += line->size() + 1;
      }
      break;
    case 1:
      while (body < kMaxBody) {
        auto got = (*resp)->Read(1 + mode % 509);
        if (!got) {
          err = got.error();
          break;
        }
        Check(!got->empty() && got->size() <= 1 + mode % 509, "a read outside its size");
        body += got->size();
      }
      break;
    default: {
      auto all = (*resp)->ReadAll(kMaxBody);
      if (all) {
        Check(all->size() <= kMaxBody, "ReadAll kept more than its limit");
        body = all->size();
      } else {
        err = all.error();
      }
    }
  }
  resp->reset();
  if (err && err != base::ErrEOF()) Check(!err.message().empty(), "a failure without a message");
  if (!namesCoding(wire)) {
    // Without a content coding every body byte came off the wire (a last line without its
    // line feed is counted with one).
    Check(body <= wire.size() + 1, "more body than the server sent");
  } else {
    Check(body <= (wire.size() + 1) * kInflateRatio, "decoding produced more than it could");
  }
}

}  // namespace tarnwick::fuzz
