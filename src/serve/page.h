// The web page served at GET /, compiled in from web/index.html.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::serve {

/// The page as written, with the "__LANG__" placeholders.
extern const std::string_view kPageHTML;
/// The Content-Security-Policy source of the page's inline script: "sha256-" and the
/// base64 digest of its text, computed when the page is compiled in.
extern const std::string_view kPageScriptHash;

/// The headers GET / answers with: a policy that runs only the page's own script, talks
/// only to this origin and forbids framing, plus the matching legacy headers.
std::vector<std::pair<std::string, std::string>> pageHeaders();

/// The page with every "__LANG__" replaced by lang.
std::string pageFor(std::string_view lang);

/// The page's language from the working directory's configuration: "en" or "zh", or
/// "auto" when it is unset or the configuration cannot be read. Runs the one-time legacy
/// migration first.
std::string pageLanguage();

}  // namespace tarnwick::serve
