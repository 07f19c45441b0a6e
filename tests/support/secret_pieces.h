// Finding a secret, or a piece of one, in text the program shows (errors, notices, logs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testsupport {

/// The first piece of any of forms (a secret as typed, percent-encoded ...) that text
/// holds: a whole form, or any run of four of its bytes. Empty when text holds none.
inline std::string SecretPieceIn(std::string_view text, const std::vector<std::string>& forms) {
  constexpr size_t kRun = 4;
  for (const std::string& form : forms) {
    if (form.empty()) continue;
    if (form.size() <= kRun) {
      if (text.find(form) != std::string_view::npos) return form;
      continue;
    }
    for (size_t i = 0; i + kRun <= form.size(); ++i) {
      std::string_view run = std::string_view(form).substr(i, kRun);
      if (text.find(run) != std::string_view::npos) return std::string(run);
    }
  }
  return "";
}

}  // namespace tarnwick::testsupport
