// Conversation logs: the fast reader (simdjson for the lines it can take) and the strict
// decoder read any bytes as the same messages, or fail with the same error text.
#include <string>
#include <vector>

#include "agent/log_file.h"
#include "agent/log_reader.h"
#include "fuzz.h"
#include "provider/message.h"

namespace tarnwick::fuzz {

void FuzzLogLines(std::string_view data) {
  std::string bytes(data);
  auto fast = agent::DecodeLog(bytes);
  agent::MessageDecoder strict(bytes);
  std::vector<provider::Message> messages;
  base::Error failure;
  for (;;) {
    auto next = strict.Next();
    if (!next) {
      failure = next.error();
      break;
    }
    if (!*next) break;
    messages.push_back(std::move(**next));
  }
  Check(fast.has_value() == !failure, "the fast and strict log readers disagree on success");
  if (!fast) {
    Check(fast.error().message() == failure.message(),
          "different errors: " + fast.error().message() + " | " + failure.message());
    return;
  }
  Check(fast->size() == messages.size(), "the readers found different numbers of messages");
  for (size_t i = 0; i < messages.size(); ++i) {
    Check(provider::MarshalMessage((*fast)[i]) == provider::MarshalMessage(messages[i]),
          "the readers decoded a message differently");
  }
}

}  // namespace tarnwick::fuzz
