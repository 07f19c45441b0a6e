// Runs a call that a fault would make take exponential time or block for good, so that the
// fault fails the test instead of hanging the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tarnwick::tool::builtin::testing {

/// The result of call, run on a thread of its own, when it ends within a generous bound;
/// otherwise a test failure and nothing (the thread is left to finish on its own).
template <class F>
auto FinishesInTime(F call, std::chrono::seconds bound = std::chrono::seconds(60))
    -> std::optional<decltype(call())> {
  using R = decltype(call());
  auto done = std::make_shared<std::promise<R>>();
  std::future<R> fut = done->get_future();
  // Detached, so that a call that never ends fails the test instead of hanging it. When the
  // call ended in time the thread has only its own copies left to release; otherwise it may
  // outlive what the call captured, which is acceptable only because the test has failed.
  std::thread([done, call = std::move(call)]() mutable { done->set_value(call()); }).detach();
  if (fut.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not end within " << bound.count() << "s";
    return std::nullopt;
  }
  return fut.get();
}

}  // namespace tarnwick::tool::builtin::testing
