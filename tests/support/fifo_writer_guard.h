// Runs a call that writes to a path where a FIFO sits, so that a writer that blocks opening
// the FIFO fails the test instead of hanging the suite.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

namespace tarnwick::testing {

/// Runs call on another thread and waits for it with a generous bound. When it is still
/// running then, the test fails and the FIFO is opened for reading and writing: a writer
/// blocked opening it gets through, its short write fits the pipe's buffer, and the call
/// returns.
template <class F>
auto CallBesideFifo(const std::string& fifo, F call) -> decltype(call()) {
  auto fut = std::async(std::launch::async, std::move(call));
  if (fut.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return fut.get();
  ADD_FAILURE() << "the call blocked on the FIFO " << fifo;
  int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  auto result = fut.get();
  if (fd >= 0) ::close(fd);
  return result;
}

}  // namespace tarnwick::testing
