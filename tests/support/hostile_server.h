// A raw HTTP/1.1 peer on 127.0.0.1 for tests of clients under a hostile server: it reads
// each request (head and Content-Length body) and hands the connection to a script that
// writes whatever bytes it likes, as long as it likes (endless chunk extensions, trailers,
// event streams, error bodies), until the client goes away or the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick::testsupport {

/// The connection as the script sees it. Send returns false once the client closed or
/// reset the connection or the server is stopping; the script should then return.
class HostileConn {
 public:
  explicit HostileConn(int fd, const std::atomic<bool>& stopping, std::atomic<size_t>& sent)
      : fd_(fd), stopping_(stopping), sent_(sent) {}
  bool Send(std::string_view bytes);
  /// Sends piece again and again until Send fails (the client gave up) or limit bytes went.
  /// True when the limit was reached.
  bool SendForever(std::string_view piece, size_t limit = SIZE_MAX);
  /// Waits until the client closed its side (or the server stops); true when it did.
  bool WaitClientClose(std::chrono::milliseconds bound);
  /// Ends the connection at once, in the middle of whatever framing was under way.
  void Cut();
  int fd() const { return fd_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  std::atomic<size_t>& sent_;
};

class HostileServer {
 public:
  /// The script of one request: the index of the request (0-based, over all connections),
  /// its raw head and body, and the connection. The connection closes when it returns.
  using Script = std::function<void(size_t index, const std::string& request, HostileConn& conn)>;

  explicit HostileServer(Script script);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string BaseURL() const;
  size_t Requests() const;
  /// Body and head bytes written to clients so far.
  size_t BytesSent() const;
  /// True once n scripts have returned; false when bound passed first.
  bool WaitScriptsDone(size_t n, std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Resets the process's peak resident size to its current one (clear_refs), so that a
/// later PeakRssKiB measures one piece of work; false where the kernel refuses.
bool ResetPeakRss();
/// The process's peak resident size (VmHWM) in KiB; 0 when unknown.
size_t PeakRssKiB();
/// How many times a memory bound is widened in this build: ThreadSanitizer's shadow memory
/// multiplies what every allocation costs, so a bound meant for a plain or ASan build would
/// measure the sanitizer rather than the code.
#if defined(__SANITIZE_THREAD__)
inline constexpr size_t kMemoryBoundScale = 4;
#else
inline constexpr size_t kMemoryBoundScale = 1;
#endif

/// "HTTP/1.1 <status> X\r\n" + headers (each "Name: value\r\n") + "\r\n".
std::string RawHead(int status, std::string_view headers);
/// One chunk of a chunked body.
std::string RawChunk(std::string_view data);

}  // namespace tarnwick::testsupport
