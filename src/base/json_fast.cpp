/*
 * Lends each thread one simdjson parser held in thread-local storage: the constructor takes it
 * when free and marks it lent, or builds a private one when it is already out, and the destructor
 * ends the loan only for the thread's parser, dropping it once its capacity passes kKeptCapacity.
 */
#include "base/json_fast.h"

#include "base/json.h"

namespace tarnwick::base {

namespace {

constexpr size_t kInitialCapacity = 1 << 16;
constexpr size_t kKeptCapacity = 64 << 20;

struct ThreadParser {
  std::unique_ptr<simdjson::dom::parser> parser;
  bool lent = false;
};

ThreadParser& threadParser() {
  thread_local ThreadParser tp;
  return tp;
}

// A parser with the nesting limit, which its later growth keeps; nullptr when it cannot be
// made.
std::unique_ptr<simdjson::dom::parser> newParser() {
  auto p = std::make_unique<simdjson::dom::parser>();
  if (p->allocate(kInitialCapacity, kMaxJsonDepth) != simdjson::SUCCESS) return nullptr;
  return p;
}

}  // namespace

FastJsonParser::FastJsonParser() {
  ThreadParser& tp = threadParser();
  if (tp.lent) {
    own_ = newParser();
    parser_ = own_.get();
    return;
  }
  if (!tp.parser) tp.parser = newParser();
  parser_ = tp.parser.get();
  // When newParser fails, the slot stays empty and unlent, so the next loan tries again.
  tp.lent = parser_ != nullptr;
}

FastJsonParser::~FastJsonParser() {
  ThreadParser& tp = threadParser();
  if (!parser_ || parser_ != tp.parser.get()) return;
  tp.lent = false;
  if (tp.parser->capacity() > kKeptCapacity) tp.parser.reset();
}

}  // namespace tarnwick::base
