// The built-in defaults and the official gateway preset.
#include <string>
#include <vector>

#include "config/config.h"
#include "config/models.h"
#include "provider/openai/openai.h"

namespace tarnwick::config {

// Built once on first call, in a function-local static, and every call returns a reference to that
// same vector. Two entries are taken from the openai provider's model-name constants rather than
// written here.
const std::vector<std::string>& ZelkPresetModels() {
  static const std::vector<std::string> models = {
      "korvath/korvath-lan-236b",
      "korvath/korvath-lan-35b",
      "korvath/korvath-lan-13b",
      "korvath/korvath-lan-8b",
      "korvath/korvath-lan-thinking",
      "korvath/korvath-math-8b",
      "korvath/korvath-code-8b",
      "korvath/korvath-da-35b",
      "qwen/qwen3.6-35b",
      "qwen/qwen3.6-27b",
      "qwen/qwen3.5-397b-a17b",
      "qwen/qwen3-235b-a22b-2507",
      "qwen/qwen3-next-80b-a3b-instruct",
      "qwen/qwen3.5-27b",
      "qwen/qwen3.5-9b",
      "qwen/qwen3.5-4b",
      "qwen/qwen3-coder-next",
      "deepseek/deepseek-v4-flash",
      "deepseek/deepseek-v32",
      "deepseek/deepseek-v3",
      "deepseek/deepseek-r1",
      std::string(provider::openai::kGlm51Model),
      std::string(provider::openai::kGlm5Model),
      "minimax/minimax-m2.7",
      "minimax/minimax-m2.5",
      "minimax/minimax-latest",
      "moonshotai/kimi-k2.6",
      "moonshotai/kimi-k2.5-thinking",
      "stepfun/step-3.5-flash",
      "nvidia/nemotron-3-super",
      "openai/gpt-oss-120b",
      "zelk/auto-router",
  };
  return models;
}

std::string ZelkBaseURL() {
  return "https://" + provider::openai::DefaultVendorHosts().zelkHost + std::string(kZelkAPIPath);
}

// An openai-kind entry whose Models is a copy of the preset list. It also carries the default
// model and the name of the environment variable that holds the API key. The context window and
// pricing are fixed here; every other field keeps ProviderEntry's own default.
ProviderEntry ZelkPreset() {
  ProviderEntry p;
  p.Name = kZelkProviderName;
  p.Kind = provider::openai::kKind;
  p.BaseURL = ZelkBaseURL();
  p.Models = ZelkPresetModels();
  p.Default = kZelkDefaultModel;
  p.APIKeyEnv = kZelkAPIKeyEnv;
  p.ContextWindow = 200000;
  p.Price = provider::Pricing{.CacheHit = 0.02, .Input = 1, .Output = 2, .Currency = "¥"};
  return p;
}

// Starts from a default-constructed Config, sets the built-in system prompt and appends the
// gateway preset. Because a file's [[providers]] replaces the list whole, a file that gives
// providers drops the preset.
Config Default() {
  Config cfg;
  cfg.Agent.SystemPrompt = BuiltinSystemPrompt();
  cfg.Providers.push_back(ZelkPreset());
  return cfg;
}

}  // namespace tarnwick::config
