// The terminal renderers of model answers: markdown output carries no escape sequence but
// colours and no control byte but line feeds and tabs, whatever the model wrote, and is ""
// for blank text and otherwise "" or text ending in exactly one line feed; LaTeX becomes valid
// UTF-8 text. Neither may crash or overflow on any input. (Lines may be wider than the renderer's
// width: a word longer than the width is not broken, the view wraps it.)
#include <fmt/format.h>

#include <string>

#include "base/text.h"
#include "cli/render/latex.h"
#include "cli/render/md.h"
#include "fuzz.h"

namespace tarnwick::fuzz {
namespace {

std::string testing_quote(std::string_view s) {
  std::string q;
  for (unsigned char c : s) q += fmt::format("\\x{:02x}", c);
  return q;
}

}  // namespace

void FuzzMarkdown(std::string_view data) {
  // The first byte chooses the width.
  int width = data.empty() ? 80 : 20 + static_cast<unsigned char>(data[0]) % 100;
  std::string_view text = data.empty() ? data : data.substr(1);
  std::string out = cli::newMarkdownRenderer(width)->Render(text);
  if (base::TrimSpace(text).empty()) {
    Check(out.empty(), "blank text rendered as something");
    return;
  }
  // Text that renders to nothing (an empty heading, a lone marker) gives "", which the
  // caller shows raw.
  Check(out.empty() || (out.ends_with("\n") && !out.ends_with("\n\n")),
        "rendering does not end in one line feed");
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      // Only SGR: ESC [ parameters (digits, ";" and ":") m.
      size_t j = i + 1;
      Check(j < out.size() && out[j] == '[', "an escape sequence that is not a colour");
      for (++j;
           j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';' || out[j] == ':');
           ++j) {
      }
      Check(j < out.size() && out[j] == 'm', "an escape sequence that is not a colour");
      i = j;
      continue;
    }
    Check(c >= 0x20 || c == '\n' || c == '\t', "a control byte in the rendering");
    Check(c != 0x7f, "DEL in the rendering");
    if (c == 0xc2 && i + 1 < out.size()) {
      unsigned char next = static_cast<unsigned char>(out[i + 1]);
      Check(next < 0x80 || next > 0x9f, "a C1 control in the rendering at " + std::to_string(i) +
                                            ": " +
                                            testing_quote(out.substr(i >= 8 ? i - 8 : 0, 16)));
    }
  }
}

void FuzzLatex(std::string_view data) {
  std::string out = cli::latexToUnicode(data);
  Check(base::ValidUTF8(out), "LaTeX conversion made invalid UTF-8");
}

}  // namespace tarnwick::fuzz
