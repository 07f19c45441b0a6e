/*
 * Turns provider API and key errors into short messages from the active language's catalogue.
 * providerBodyReason pulls the provider's own reason out of a response body, and explainError
 * picks the error kind and builds the replacement text from it.
 */
#include "control/explain.h"

#include "base/json.h"
#include "base/json_keys.h"
#include "base/text.h"
#include "i18n/language.h"
#include "i18n/messages.h"
#include "provider/provider.h"

namespace tarnwick::control {

namespace {

constexpr size_t kMaxReasonRunes = 800;

}  // namespace

std::string providerBodyReason(std::string_view body) {
  if (body.empty()) return "";
  std::string reason(body);
  // Only a JSON object whose "error" object holds a non-empty string "message" replaces the raw
  // body; anything else, malformed JSON included, leaves the whole body as the reason.
  if (auto doc = base::ParseJsonFields(body); doc && doc->is_object()) {
    const nlohmann::json* e = base::FindField(*doc, "error");
    const nlohmann::json* m = e && e->is_object() ? base::FindField(*e, "message") : nullptr;
    if (m && m->is_string() && !m->get_ref<const std::string&>().empty())
      reason = m->get<std::string>();
  }
  return base::CutRunes(reason, kMaxReasonRunes);
}

base::Error explainError(const base::Error& err) {
  if (!err) return err;
  const i18n::Messages& msgs = i18n::Active();
  if (const auto* api = base::As<provider::APIError>(err)) {
    std::string text(msgs.ProviderStatusMessage(api->Status));
    if (text.empty()) return err;
    // Only 400 and 422 get the body's reason, on a new line after the catalogue text; other
    // statuses keep the catalogue text alone.
    if (api->Status == 400 || api->Status == 422) {
      std::string reason = providerBodyReason(api->Body);
      if (!reason.empty()) return base::NewError(text + "\n" + reason);
    }
    return base::NewError(text);
  }
  if (const auto* auth = base::As<provider::AuthError>(err)) {
    std::string text(msgs.ProviderStatusMessage(auth->Status));
    if (text.empty()) return err;
    if (!auth->KeyEnv.empty()) return base::NewError(text + " (" + auth->KeyEnv + ")");
    return base::NewError(text);
  }
  return err;
}

}  // namespace tarnwick::control
