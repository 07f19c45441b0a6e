// The web page served at GET /, compiled in from web/index.html.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::serve {

/// The page as written, with the "__LANG__" placeholders.
extern const std::string_view kPageHTML;

/// The page with every "__LANG__" replaced by lang.
std::string pageFor(std::string_view lang);

/// The page's language from the working directory's configuration: "en" or "zh", or
/// "auto" when it is unset or the configuration cannot be read. Runs the one-time legacy
/// migration first.
std::string pageLanguage();

}  // namespace tarnwick::serve
