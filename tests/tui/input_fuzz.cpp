// Fuzz target of the input decoder: arbitrary bytes in two different arbitrary splits
// must decode to the same messages, and every message must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "tui/input.h"

namespace {

using tarnwick::tui::InputDecoder;
using tarnwick::tui::InputEvent;
using tarnwick::tui::KeyMsg;
using tarnwick::tui::MouseMsg;
using tarnwick::tui::PasteMsg;

void check(bool ok) {
  if (!ok) std::abort();
}

// Splits data at points drawn from a small generator seeded by seed, feeds the pieces,
// flushes at the end, and checks each message.
std::vector<InputEvent> decode(std::string_view data, uint32_t seed) {
  InputDecoder d;
  std::vector<InputEvent> out;
  size_t i = 0;
  while (i < data.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = 1 + (seed >> 16) % 9;
    for (InputEvent& e : d.Feed(data.substr(i, n))) out.push_back(std::move(e));
    i += n;
  }
  for (InputEvent& e : d.Flush()) out.push_back(std::move(e));
  check(!d.Pending());
  for (const InputEvent& e : out) {
    if (const auto* k = std::get_if<KeyMsg>(&e)) {
      check(!k->name.empty());
      check(tarnwick::base::ValidUTF8(k->text) && tarnwick::base::ValidUTF8(k->name));
    } else if (const auto* m = std::get_if<MouseMsg>(&e)) {
      check(m->x >= 0 && m->y >= 0);
    } else {
      check(tarnwick::base::ValidUTF8(std::get<PasteMsg>(e).text));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(decode(in, 1) == decode(in, 0x9e3779b9u));
  return 0;
}
