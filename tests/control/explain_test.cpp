/*
 * Tests explainError, which turns provider API and key errors into the current language's status
 * text. The API error is found even beneath a "stream" wrapper. For some statuses, detail from the
 * response body is added, and other errors are returned unchanged.
 */
#include "control/explain.h"

#include <gtest/gtest.h>

#include "i18n/language.h"
#include "i18n/messages.h"
#include "provider/provider.h"

namespace tarnwick::control {
namespace {

base::Error api(int status, std::string body) {
  return base::Wrap("stream",
                    base::MakeError<provider::APIError>("korvath", status, std::move(body)));
}
base::Error auth(int status, std::string keyEnv) {
  return base::MakeError<provider::AuthError>("korvath", std::move(keyEnv), status);
}

// Resets the language to English when a test ends, so later tests do not run in whatever language
// this one left set.
class LanguageGuard {
 public:
  ~LanguageGuard() { i18n::setLanguage("en"); }
};

TEST(ExplainError, ProviderErrorsInBothLanguages) {
  LanguageGuard restore;
  const std::string longBody(801, 'x');
  for (std::string lang : {"en", "zh"}) {
    i18n::setLanguage(lang);
    const i18n::Messages& m = lang == "zh" ? i18n::Chinese() : i18n::English();
    auto text = [&](int status) { return std::string(m.ProviderStatusMessage(status)); };
    struct Case {
      std::string name;
      base::Error err;
      std::string want;
    } cases[] = {
        {"429 without its body", api(429, R"({"error":{"message":"slow down"}})"), text(429)},
        {"400 with the body's message", api(400, R"({"error":{"message":"bad field"}})"),
         text(400) + "\nbad field"},
        {"422 with a raw body cut to 800", api(422, longBody),
         text(422) + "\n" + std::string(800, 'x') + "…"},
        {"422 with a body of exactly 800", api(422, std::string(800, 'y')),
         text(422) + "\n" + std::string(800, 'y')},
        {"400 with an empty body", api(400, ""), text(400)},
        {"400 with an empty message", api(400, R"({"error":{"message":""}})"),
         text(400) + "\n" + R"({"error":{"message":""}})"},
        {"402", api(402, "x"), text(402)},
        {"500", api(500, "x"), text(500)},
        {"503", api(503, "x"), text(503)},
        {"403 key with its variable", auth(403, "KORVATH_API_KEY"),
         text(401) + " (KORVATH_API_KEY)"},
        {"401 key without a variable", auth(401, ""), text(401)},
    };
    for (const Case& c : cases) {
      base::Error got = explainError(c.err);
      ASSERT_TRUE(got) << lang << " " << c.name;
      EXPECT_EQ(got.message(), c.want) << lang << " " << c.name;
    }
    // The check guards against an empty status text, which would make the comparisons above prove
    // little.
    EXPECT_FALSE(text(429).empty());
    // Unknown statuses and other errors pass through as they are.
    base::Error notFound = api(404, "gone");
    EXPECT_EQ(explainError(notFound), notFound);
    base::Error plain = base::NewError("context canceled");
    EXPECT_EQ(explainError(plain), plain);
    EXPECT_FALSE(explainError(base::Error()));
  }
  EXPECT_NE(i18n::English().ProviderStatusMessage(429), i18n::Chinese().ProviderStatusMessage(429));
  EXPECT_EQ(i18n::English().ProviderStatusMessage(403), i18n::English().ProviderStatusMessage(401));
}

}  // namespace
}  // namespace tarnwick::control
