// The buffer of a streaming response body between the transfer thread and the reader.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnwick::platform::detail {

/// Bytes of one response body on their way from the transfer thread (the producer) to
/// the reader. Bounded: once maxBuffered bytes wait unread, Offer refuses more and the
/// producer pauses its transfer until TakeResume says to go on; a reader blocked for
/// more data (a line longer than the bound) lets it grow up to what that read needs.
/// wantMore is called, without the lock held, when a paused producer should look at
/// TakeResume again. Thread-safe.
class BodyBuffer {
 public:
  BodyBuffer(size_t maxBuffered, std::function<void()> wantMore)
      : max_(maxBuffered), wantMore_(std::move(wantMore)) {}

  // Producer side.
  /// Takes data, or returns false and marks the producer paused when the buffer is full.
  bool Offer(std::string_view data);
  /// True once for a paused producer that should resume; clears the paused mark.
  bool TakeResume();
  /// The body ended: cleanly with an empty err, else with err after the buffered bytes.
  void Finish(base::Error err);

  // Either side. The first error of each kind is kept; a closed body reports closing
  // over cancellation, and both over buffered data.
  void Close(base::Error err);
  void Cancel(base::Error err);

  // Reader side; these block until they can answer.
  std::expected<std::string, base::Error> ReadLine(size_t maxLine);
  std::expected<std::string, base::Error> Read(size_t max);
  std::expected<std::string, base::Error> ReadAll(size_t limit);

 private:
  size_t buffered() const { return buf_.size() - head_; }
  base::Error stopError() const { return closeErr_ ? closeErr_ : cancelErr_; }
  /// The outcome of reading past the buffered bytes: the failure, or ErrEOF().
  base::Error endError() const { return finishErr_ ? finishErr_ : base::ErrEOF(); }
  std::expected<std::string, base::Error> readLineLocked(std::unique_lock<std::mutex>& lock,
                                                         size_t maxLine);
  void consume(size_t n);
  /// Blocks until more than `seen` bytes are buffered, the body ended or reads stopped.
  void waitMore(std::unique_lock<std::mutex>& lock, size_t seen);
  /// Runs wantMore when a consumption asked for it; call with the lock released.
  void pokeIfAsked(std::unique_lock<std::mutex>& lock);

  const size_t max_;
  const std::function<void()> wantMore_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t head_ = 0;     // start of the unread bytes in buf_
  size_t scanned_ = 0;  // unread bytes already searched for a newline
  int waiters_ = 0;     // readers blocked for more data
  bool paused_ = false;
  bool poke_ = false;
  bool finished_ = false;
  base::Error finishErr_;
  base::Error closeErr_;
  base::Error cancelErr_;
};

}  // namespace tarnwick::platform::detail
