#include "platform/http_body.h"

#include <fmt/format.h>

#include <algorithm>

namespace tarnwick::platform::detail {

using base::Error;
using base::Fail;

namespace {

// Unread bytes are moved to the front once this many consumed bytes lead them.
constexpr size_t kCompactAfter = 64 << 10;

Error lineTooLong(size_t maxLine) {
  return base::NewError(fmt::format("http: response line too long (more than {} bytes)", maxLine));
}

}  // namespace

bool BodyBuffer::Offer(std::string_view data) {
  std::lock_guard lock(mu_);
  if (stopError()) return true;  // nobody will read it; the transfer is being torn down
  if (buffered() >= max_ && waiters_ == 0) {
    paused_ = true;
    return false;
  }
  buf_.append(data);
  cv_.notify_all();
  return true;
}

bool BodyBuffer::TakeResume() {
  std::lock_guard lock(mu_);
  if (!paused_ || (buffered() > max_ / 2 && waiters_ == 0)) return false;
  paused_ = false;
  return true;
}

void BodyBuffer::Finish(Error err) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  finishErr_ = std::move(err);
  cv_.notify_all();
}

void BodyBuffer::Close(Error err) {
  std::lock_guard lock(mu_);
  if (!closeErr_) closeErr_ = std::move(err);
  // Drop what nobody can read any more.
  buf_.clear();
  buf_.shrink_to_fit();
  head_ = scanned_ = 0;
  cv_.notify_all();
}

void BodyBuffer::Cancel(Error err) {
  std::lock_guard lock(mu_);
  if (!cancelErr_) cancelErr_ = std::move(err);
  cv_.notify_all();
}

void BodyBuffer::consume(size_t n) {
  head_ += n;
  scanned_ = 0;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= kCompactAfter && head_ >= buf_.size() / 2) {
    buf_.erase(0, head_);
    head_ = 0;
  }
  if (paused_ && buffered() <= max_ / 2) poke_ = true;
}

void BodyBuffer::waitMore(std::unique_lock<std::mutex>& lock, size_t seen) {
  ++waiters_;
  if (paused_) {
    // The producer stopped at the bound; a blocked reader lets it go past.
    lock.unlock();
    wantMore_();
    lock.lock();
  }
  cv_.wait(lock, [&] { return buffered() > seen || finished_ || stopError(); });
  --waiters_;
}

void BodyBuffer::pokeIfAsked(std::unique_lock<std::mutex>& lock) {
  bool poke = poke_;
  poke_ = false;
  lock.unlock();
  if (poke) wantMore_();
}

std::expected<std::string, Error> BodyBuffer::readLineLocked(std::unique_lock<std::mutex>& lock,
                                                             size_t maxLine) {
  for (;;) {
    if (Error e = stopError()) return Fail(e);
    size_t nl = buf_.find('\n', head_ + scanned_);
    if (nl != std::string::npos) {
      size_t len = nl - head_;
      size_t end = len > 0 && buf_[nl - 1] == '\r' ? len - 1 : len;
      if (end > maxLine) return Fail(lineTooLong(maxLine));
      std::string line = buf_.substr(head_, end);
      consume(len + 1);
      return line;
    }
    size_t avail = buffered();
    scanned_ = avail;
    // Even if a "\r\n" completes it, the line already holds avail - 1 bytes or more.
    size_t least = avail > 0 && buf_.back() == '\r' ? avail - 1 : avail;
    if (least > maxLine) return Fail(lineTooLong(maxLine));
    if (finished_) {
      if (finishErr_ || avail == 0) return Fail(endError());
      std::string line = buf_.substr(head_, least);
      consume(avail);
      return line;
    }
    waitMore(lock, avail);
  }
}

std::expected<std::string, Error> BodyBuffer::ReadLine(size_t maxLine) {
  std::unique_lock lock(mu_);
  auto line = readLineLocked(lock, maxLine);
  pokeIfAsked(lock);
  return line;
}

std::expected<std::string, Error> BodyBuffer::Read(size_t max) {
  std::unique_lock lock(mu_);
  if (max == 0) return std::string();
  for (;;) {
    if (Error e = stopError()) return Fail(e);
    if (size_t avail = buffered(); avail > 0) {
      size_t n = std::min(avail, max);
      std::string out = buf_.substr(head_, n);
      consume(n);
      pokeIfAsked(lock);
      return out;
    }
    if (finished_) return Fail(endError());
    waitMore(lock, 0);
  }
}

std::expected<std::string, Error> BodyBuffer::ReadAll(size_t limit) {
  std::unique_lock lock(mu_);
  std::string out;
  for (;;) {
    if (Error e = stopError()) return Fail(e);
    if (size_t avail = buffered(); avail > 0) {
      size_t keep = std::min(avail, limit - out.size());
      out.append(buf_, head_, keep);
      consume(avail);
      continue;
    }
    if (finished_) {
      if (finishErr_) return Fail(finishErr_);
      pokeIfAsked(lock);
      return out;
    }
    waitMore(lock, 0);
  }
}

}  // namespace tarnwick::platform::detail
