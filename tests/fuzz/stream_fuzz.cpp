// The two model services' stream events: the fast reader (simdjson, for the payloads it can
// take) and the strict reader give the same event or the same error text for any payload.
#include "fuzz.h"
#include "provider/anthropic/stream.h"
#include "provider/openai/stream_decoder.h"

namespace tarnwick::fuzz {
namespace {

template <typename Decoded>
void agree(const Decoded& fast, const Decoded& strict) {
  Check(fast.has_value() == strict.has_value(), "the fast and strict readers disagree on success");
  if (fast) {
    Check(*fast == *strict, "the fast and strict readers decode different events");
  } else {
    Check(fast.error().message() == strict.error().message(),
          "the fast and strict readers give different errors: " + fast.error().message() + " | " +
              strict.error().message());
  }
}

}  // namespace

void FuzzOpenAIStream(std::string_view data) {
  agree(provider::openai::decodeStreamEvent(data), provider::openai::decodeStreamEventStrict(data));
}

void FuzzAnthropicStream(std::string_view data) {
  agree(provider::anthropic::decodeStreamEvent(data),
        provider::anthropic::decodeStreamEventStrict(data));
}

}  // namespace tarnwick::fuzz
