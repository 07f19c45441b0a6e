// The two custom-provider rows of the provider menu: one set of prompts, driven by the
// table of what differs between the OpenAI-compatible and the Anthropic-compatible kind.
#include <chrono>

#include "base/env.h"
#include "base/text.h"
#include "cli/menu.h"
#include "cli/providers.h"
#include "cli/render/style.h"
#include "i18n/format.h"
#include "i18n/language.h"

namespace tarnwick::cli {

namespace {

using Text = std::string_view i18n::Messages::*;

// The constants that set one custom kind apart: the entry kind, the slug prefix, the default key
// variable, and pointers to message members. Text is looked up in the active language each time it
// is used, not fixed when the table is built.
struct Flavor {
  std::string_view kind, prefix, defaultEnv;
  Text methodTitle, methodManual, methodURL;
  Text promptBaseURL, promptKeyEnv, promptAPIKey, promptModel;
  Text fetching, found, failed, empty, modelsTitle, added;
};

using M = i18n::Messages;

// OpenAI-compatible entries get kind "openai", names starting with "custom-", and CUSTOM_API_KEY
// as the suggested key variable.
const Flavor kOpenAI = {"openai", "custom", "CUSTOM_API_KEY",
                        &M::CustomAddMethodLabel, &M::CustomMethodManual, &M::CustomMethodURL,
                        &M::CustomPromptBaseURL, &M::CustomPromptKeyEnv, &M::CustomPromptAPIKey,
                        &M::CustomPromptModel, &M::FetchingModelsFmt, &M::FetchModelsSuccessFmt,
                        &M::FetchModelsFailedFmt, &M::CustomFetchEmpty, &M::SelectModelsLabel,
                        &M::CustomAddedFmt};
// Here the kind and the slug prefix are both "anthropic", so names start with "anthropic-".
const Flavor kAnthropic = {
    "anthropic", "anthropic", "ANTHROPIC_API_KEY",
    &M::AnthropicAddMethodLabel, &M::AnthropicMethodManual, &M::AnthropicMethodURL,
    &M::AnthropicPromptBaseURL, &M::AnthropicPromptKeyEnv, &M::AnthropicPromptAPIKey,
    &M::AnthropicPromptModel, &M::AnthropicFetchingModelsFmt, &M::AnthropicFetchModelsSuccessFmt,
    &M::AnthropicFetchModelsFailedFmt, &M::AnthropicFetchEmpty, &M::AnthropicSelectModelsLabel,
    &M::AnthropicAddedFmt};

// Every value other than kAnthropic maps to the OpenAI table.
const Flavor& flavorOf(customFlavor f) { return f == customFlavor::kAnthropic ? kAnthropic : kOpenAI; }

// Reads through the member pointer on the currently active message set, so a language switch shows
// on the next prompt.
std::string_view text(Text t) { return i18n::Active().*t; }

base::Error failure(std::string_view why) { return base::NewError(std::string(why)); }

// Fills the fields both ways share; callers set Model (and Models) afterwards. Every custom entry
// gets the fixed 128000 context window, whatever the endpoint is. Only the variable name is
// stored, never the key itself.
config::ProviderEntry entryFor(const Flavor& fl, const std::string& baseURL,
                               const std::string& keyEnv) {
  config::ProviderEntry e;
  e.Kind = std::string(fl.kind);
  e.ContextWindow = 128000;
  e.Name = providerSlug(fl.prefix, baseURL);
  e.BaseURL = baseURL;
  e.APIKeyEnv = keyEnv;
  return e;
}

// Prints the confirmation as name/model and wraps the entry as the one-element result.
providerResult added(const Flavor& fl, config::ProviderEntry e, std::string_view model) {
  writeOut(STDOUT_FILENO,
           green("  " + i18n::Format(text(fl.added), outsideText(e.Name + "/" + std::string(model)))) + "\n");
  return std::vector<config::ProviderEntry>{std::move(e)};
}

// The key prompt: typed without echo, and set in the environment at once so the key step
// can offer to keep it.
std::string askKey(const Flavor& fl, LineReader& in, const std::string& keyEnv) {
  // On an empty answer nothing is set, and any value the variable already had stays.
  std::string key = askSecret(in, STDOUT_FILENO, text(fl.promptAPIKey));
  if (!key.empty()) base::env::Set(keyEnv, key);
  return key;
}

}  // namespace

// Row 0 is the manual way with nothing preset, and any other row is the URL way. An error from the
// menu is passed on unchanged.
providerResult promptCustomProvider(customFlavor f) {
  const Flavor& fl = flavorOf(f);
  std::vector<menuItem> rows = {{std::string(text(fl.methodManual)), ""},
                                {std::string(text(fl.methodURL)), ""}};
  auto way = selectOne(text(fl.methodTitle), rows);
  if (!way) return std::unexpected(way.error());
  if (*way == 0) return promptCustomProviderManualWith(f, stdinReader(), "", "", "");
  return promptCustomProviderFromURL(f, stdinReader());
}

providerResult promptAnthropicProvider() { return promptCustomProvider(customFlavor::kAnthropic); }

// Each non-empty preset argument skips its prompt. The base URL and the model are required, and an
// empty answer to either ends with an error.
providerResult promptCustomProviderManualWith(customFlavor f, LineReader& in, std::string baseURL,
                                              std::string keyEnv, std::string key) {
  const Flavor& fl = flavorOf(f);
  writeOut(STDOUT_FILENO, "\n");
  if (baseURL.empty()) baseURL = ask(in, STDOUT_FILENO, text(fl.promptBaseURL));
  if (baseURL.empty()) return std::unexpected(failure("base URL is required"));
  // The flavour's default variable name is offered as the answer.
  if (keyEnv.empty()) keyEnv = ask(in, STDOUT_FILENO, text(fl.promptKeyEnv), fl.defaultEnv);
  if (key.empty()) askKey(fl, in, keyEnv);
  std::string model = ask(in, STDOUT_FILENO, text(fl.promptModel));
  // The model is asked after the key, so a refusal here still leaves the key set in the
  // environment.
  if (model.empty()) return std::unexpected(failure("model name is required"));
  config::ProviderEntry e = entryFor(fl, baseURL, keyEnv);
  e.Model = model;
  return added(fl, std::move(e), model);
}

providerResult promptCustomProviderFromURL(customFlavor f, LineReader& in) {
  const Flavor& fl = flavorOf(f);
  writeOut(STDOUT_FILENO, "\n");
  std::string baseURL = ask(in, STDOUT_FILENO, text(fl.promptBaseURL));
  if (baseURL.empty()) return std::unexpected(failure("base URL is required"));
  std::string keyEnv = ask(in, STDOUT_FILENO, text(fl.promptKeyEnv), fl.defaultEnv);
  std::string key = askKey(fl, in, keyEnv);
  writeOut(STDOUT_FILENO, dim("  " + i18n::Format(text(fl.fetching), fl.prefix)) + "\n");
  // The 10-second deadline covers every candidate the fetch tries. cancel runs as soon as the
  // fetch returns.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto ids = fetchModelListCompat(ctx, baseURL, key);
  cancel();
  // A failed fetch and an empty list both print a faint notice on stderr and fall back to the
  // manual way. The URL, variable and key are passed along, so they are not asked again; if the
  // key was left empty, the manual way asks for it once more.
  if (!ids || ids->empty()) {
    std::string notice = ids ? std::string(text(fl.empty))
                             : i18n::Format(text(fl.failed), fl.prefix, outsideText(ids.error().message()));
    writeOut(STDERR_FILENO, dim("  " + notice) + "\n");
    return promptCustomProviderManualWith(f, in, baseURL, keyEnv, key);
  }
  writeOut(STDOUT_FILENO,
           green("  " + i18n::Format(text(fl.found), ids->size(), fl.prefix)) + "\n");
  std::vector<menuItem> rows;
  for (const std::string& id : *ids) rows.push_back({id, ""});
  // The menu reads from the same descriptor as the prompts.
  auto picked = selectMany(i18n::Format(text(fl.modelsTitle), fl.prefix), rows, in.fd());
  // An error from the menu is replaced by the same "no models selected" error as an empty
  // selection.
  if (!picked || picked->empty()) return std::unexpected(failure("no models selected"));
  config::ProviderEntry e = entryFor(fl, baseURL, keyEnv);
  // The picked indexes point into *ids. The first picked id becomes the default Model.
  for (size_t i : *picked) e.Models.push_back((*ids)[i]);
  e.Model = e.Models.front();
  // Copied out before e is moved into added. If e.Model were passed directly, the view could refer
  // to the moved-from entry, because the order in which arguments are evaluated is unspecified.
  std::string first = e.Model;
  return added(fl, std::move(e), first);
}

}  // namespace tarnwick::cli
