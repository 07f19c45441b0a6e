// Configuration files: any bytes give a configuration or an error value, never undefined
// behaviour in the TOML library (the sanitizers watch), and a configuration that decodes
// renders to a file that reads back to the same rendering (what the program saves, it can
// load again).
#include "config/config.h"
#include "config/decode.h"
#include "config/render.h"
#include "fuzz.h"

namespace tarnwick::fuzz {

void FuzzToml(std::string_view data) {
  auto table = config::ParseTOML(data, "tarnwick.toml");
  if (!table) {
    Check(!table.error().message().empty(), "a parse error without text");
    return;
  }
  config::Config c;
  if (!config::DecodeTOML(*table, c)) return;
  std::string rendered = config::RenderTOMLForScope(c, "full");
  auto again = config::ParseTOML(rendered, "rendered.toml");
  Check(again.has_value(), "a rendered configuration does not parse");
  config::Config c2;
  Check(config::DecodeTOML(*again, c2).has_value(), "a rendered configuration does not decode");
  Check(config::RenderTOMLForScope(c2, "full") == rendered, "rendering is not stable");
}

}  // namespace tarnwick::fuzz
