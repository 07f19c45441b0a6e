/*
 * Runs the `tarnwick bot` subcommands. start loads the configuration of the working directory,
 * insists on the bot switch, an allowlist and at least one channel, picks model, workspace and
 * per-channel overrides, builds the adapters and the gateway, and then blocks until a signal has
 * stopped the gateway through stopTask. doctor turns the configuration into a fixed list of
 * checks, printed as text or as JSON. weixin-login runs the QR login loop under a deadline and
 * prints the saved account.
 */
#include "cli/bot_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "bot/feishu/adapter.h"
#include "bot/logger.h"
#include "bot/qq/adapter.h"
#include "bot/weixin/adapter.h"
#include "bot/weixin/login.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "config/load.h"
#include "platform/signals.h"

namespace tarnwick::cli {

namespace {

// Printed by botUsage for help, for a missing subcommand and for an unknown one.
constexpr std::string_view kBotUsage =
    "tarnwick bot — multi-channel IM bot gateway (QQ / Feishu / WeChat)\n"
    "\n"
    "Usage:\n"
    "  tarnwick bot start   [--channels qq,feishu,weixin] [--dir PATH] [--model NAME]\n"
    "  tarnwick bot doctor  [--json]\n"
    "  tarnwick bot weixin-login [--timeout SECONDS]\n"
    "\n"
    "Subcommands:\n"
    "  start         启动 bot 网关\n"
    "  doctor        诊断 bot 配置和连通性\n"
    "  weixin-login  微信 iLink 二维码登录\n"
    "\n"
    "Examples:\n"
    "  tarnwick bot start --channels qq,feishu\n"
    "  tarnwick bot start --dir /path/to/project --model zelk/openai/gpt-oss-120b\n"
    "  tarnwick bot doctor --json\n"
    "\n"
    "Configuration:\n"
    "  Edit tarnwick.toml:\n"
    "    [bot]           enabled / model / max_steps\n"
    "    [bot.allowlist]  enabled / qq_users / feishu_users / weixin_users\n"
    "    [bot.qq]         enabled / app_id / app_secret_env\n"
    "    [bot.feishu]     enabled / app_id / app_secret_env / verification_token / mode\n"
    "    [bot.weixin]     enabled / account_id / token_env / api_base\n"
    "\n"
    "  All secrets are read from environment variables; never put keys in config files.\n";

// The configuration of the working directory, or the error line and nothing.
std::optional<config::Config> loadConfig() {
  // Always the configuration for ".", so --dir does not change which configuration start reads.
  auto cfg = config::LoadForRoot(".");
  if (!cfg) {
    printError("load config: " + cfg.error().message());
    return std::nullopt;
  }
  return std::move(*cfg);
}

// An empty variable name counts as not set, so a section that names no variable reports missing.
bool envSet(const std::string& name) { return !name.empty() && !base::env::Get(name).empty(); }

// The secret check of a platform: the variable named by the section is set or not.
checkResult secretCheck(std::string name, const std::string& var) {
  if (envSet(var)) return {std::move(name), "ok", var + " is set"};
  return {std::move(name), "missing", var + " is not set"};
}

checkResult appIDCheck(std::string name, const std::string& appID) {
  if (!appID.empty()) return {std::move(name), "ok", "app_id configured"};
  return {std::move(name), "missing", "app_id is empty"};
}

checkResult weixinTokenCheck(const config::WeixinBotConfig& w) {
  // The environment variable is checked first; without it a saved iLink account for the configured
  // account id also passes.
  if (envSet(w.TokenEnv)) return {"bot.weixin.token", "ok", w.TokenEnv + " is set"};
  if (bot::weixin::HasSavedAccount(w.AccountID))
    return {"bot.weixin.token", "ok", "saved iLink account is available"};
  return {"bot.weixin.token", "missing",
          w.TokenEnv + " is not set; run `tarnwick bot weixin-login` to save an iLink account"};
}

checkResult allowlistCheck(const config::BotAllowlist& a) {
  // allow_all wins over enabled; with enabled, the per-platform user counts are shown and may be
  // zero.
  if (a.AllowAll)
    return {"bot.allowlist", "open", "allow_all=true — every reachable user can trigger local tools"};
  if (a.Enabled)
    return {"bot.allowlist", "enabled",
            fmt::format("qq={} feishu={} weixin={} users", a.QQUsers.size(), a.FeishuUsers.size(),
                        a.WeixinUsers.size())};
  return {"bot.allowlist", "missing", "bot start will refuse without allowlist or allow_all=true"};
}

}  // namespace

namespace {

std::string botWorkingDir() {
  std::string buf(4096, '\0');
  // Empty when getcwd fails, for example on a path longer than the 4096-byte buffer.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The platform switches: the named channels (or all three) take their section's switch.
std::map<bot::Platform, bool> channelSwitches(const config::BotConfig& bot, const std::string& channels) {
  const std::map<bot::Platform, bool> configured = {{std::string(bot::kPlatformQQ), bot.QQ.Enabled},
                                                    {std::string(bot::kPlatformFeishu), bot.Feishu.Enabled},
                                                    {std::string(bot::kPlatformWeixin), bot.Weixin.Enabled}};
  // With no --channels flag each platform keeps its section's switch. Example: sections qq on,
  // feishu on, weixin off with "qq, weixin" give qq on, feishu off, weixin off.
  if (channels.empty()) return configured;
  std::map<bot::Platform, bool> out = {{std::string(bot::kPlatformQQ), false},
                                       {std::string(bot::kPlatformFeishu), false},
                                       {std::string(bot::kPlatformWeixin), false}};
  size_t start = 0;
  // The <= also handles the text after a final comma, so "qq," warns about an unknown channel "".
  while (start <= channels.size()) {
    size_t end = channels.find(',', start);
    if (end == std::string::npos) end = channels.size();
    const std::string item(base::TrimSpace(std::string_view(channels).substr(start, end - start)));
    // A listed channel still needs its section's switch; listing it cannot turn on a disabled
    // section.
    if (auto it = configured.find(item); it != configured.end())
      out[item] = it->second;
    else
      std::cerr << "warning: unknown channel " << base::GoQuote(item) << "\n";
    start = end + 1;
  }
  return out;
}

std::map<bot::Platform, std::shared_ptr<bot::Adapter>> buildAdapters(
    const config::BotConfig& cfg, const std::map<bot::Platform, bool>& on) {
  std::map<bot::Platform, std::shared_ptr<bot::Adapter>> adapters;
  // at() needs all three keys, and channelSwitches always supplies them.
  if (on.at(std::string(bot::kPlatformQQ)))
    adapters[std::string(bot::kPlatformQQ)] = bot::qq::New(cfg.QQ, bot::Logger::ForPlatform(bot::kPlatformQQ));
  if (on.at(std::string(bot::kPlatformFeishu)))
    adapters[std::string(bot::kPlatformFeishu)] =
        bot::feishu::FeishuAdapter::New(cfg.Feishu, bot::Logger::ForPlatform(bot::kPlatformFeishu));
  if (on.at(std::string(bot::kPlatformWeixin)))
    adapters[std::string(bot::kPlatformWeixin)] = bot::weixin::New(cfg.Weixin);
  return adapters;
}

bot::AllowlistConfig allowlistFor(const config::BotAllowlist& a) {
  bot::AllowlistConfig out;
  out.Enabled = a.Enabled;
  out.AllowAll = a.AllowAll;
  out.Users = {{std::string(bot::kPlatformQQ), a.QQUsers},
               {std::string(bot::kPlatformFeishu), a.FeishuUsers},
               {std::string(bot::kPlatformWeixin), a.WeixinUsers}};
  out.Groups = {{std::string(bot::kPlatformQQ), a.QQGroups},
                {std::string(bot::kPlatformFeishu), a.FeishuGroups},
                {std::string(bot::kPlatformWeixin), a.WeixinGroups}};
  return out;
}

// The stop task: on the first interrupt or terminate it says so, cancels the gateway's
// context and stops the gateway. Run waits until that is done; an ended command releases
// the task without stopping anything.
class stopTask {
 public:
  // The thread starts last because thread_ is the last declared member, so mu_, cv_ and the flags
  // exist before body runs.
  stopTask(base::CancelFunc cancel, bot::BotGateway* gw)
      : cancel_(std::move(cancel)), gw_(gw), thread_([this] { body(); }) {}
  // If a signal was already handed over, body still stops the gateway and join waits for that.
  ~stopTask() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  /// From the signal thread: hand the request over and return at once.
  void request() {
    {
      std::lock_guard lock(mu_);
      // Repeated requests only set the flag again; body runs the stop at most once.
      signaled_ = true;
    }
    cv_.notify_all();
  }
  /// Blocks until a signal was handled: the context cancelled and the gateway stopped.
  void waitStopped() {
    std::unique_lock lock(mu_);
    // Returns only once body has finished the stop, so botStart's successful return waits for an
    // interrupt or terminate.
    cv_.wait(lock, [this] { return stopped_; });
  }

 private:
  void body() {
    {
      std::unique_lock lock(mu_);
      // The predicate also catches a request made before body began waiting.
      cv_.wait(lock, [this] { return signaled_ || quit_; });
      // Quit without a signal: return without cancelling or stopping anything.
      if (!signaled_) return;
    }
    std::cerr << "\nshutting down..." << std::endl;
    // The context is cancelled before Stop is called.
    cancel_();
    gw_->Stop();
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  base::CancelFunc cancel_;
  bot::BotGateway* gw_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false, quit_ = false, stopped_ = false;
  std::thread thread_;
};

}  // namespace

int botStart(const std::vector<std::string>& args, std::string_view version) {
  FlagSet fs("bot start", std::cerr);
  std::string channels, dir, model;
  fs.String(&channels, "channels", "", "启用的平台，逗号分隔：qq,feishu,weixin");
  fs.String(&dir, "dir", "", "工作目录");
  fs.String(&model, "model", "", "模型名（空则用 default_model）");
  if (!fs.Parse(args)) return 2;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels the context on every return path, the early errors included.
  struct cancelOnReturn {
    base::CancelFunc f;
    ~cancelOnReturn() { f(); }
  } cancelGuard{cancel};
  auto cfg = loadConfig();
  if (!cfg) return 1;
  const config::BotConfig& botCfg = cfg->Bot;
  if (!botCfg.Enabled) {
    printError("bot is not enabled in config — set [bot] enabled = true");
    return 1;
  }
  // Either allow_all, or an enabled allowlist with at least one user on some platform; group ids
  // do not count.
  if (!botCfg.Allowlist.AllowAll &&
      !(botCfg.Allowlist.Enabled && botAllowlistUserCount(botCfg.Allowlist) > 0)) {
    printError(
        "bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform user "
        "ids, or set allow_all = true intentionally");
    return 1;
  }
  const std::string workspace = dir.empty() ? botWorkingDir() : dir;
  const auto switches = channelSwitches(botCfg, channels);
  // Also reached when --channels named only unknown or disabled channels.
  if (std::none_of(switches.begin(), switches.end(), [](const auto& kv) { return kv.second; })) {
    printError("no bot channels enabled — enable at least one in config");
    return 1;
  }
  // Order of precedence: the --model flag, then [bot] model, then default_model.
  const std::string useModel = !model.empty() ? model : !botCfg.Model.empty() ? botCfg.Model : cfg->DefaultModel;

  // Every chat's controller is built from the provider and tool registries.
  ensureRegistries();
  bot::GatewayConfig gc;
  gc.Model = useModel;
  gc.MaxSteps = botCfg.MaxSteps;
  gc.WorkspaceRoot = workspace;
  // A connection's model applies only without --model and its root only without --dir, so the
  // flags beat per-connection settings.
  if (auto overrides = botChannelConfigs(botCfg.Connections, model.empty(), dir.empty()))
    gc.Channels = std::move(*overrides);
  gc.Allowlist = allowlistFor(botCfg.Allowlist);
  gc.Enabled = switches;
  gc.Debounce = std::chrono::milliseconds(botCfg.DebounceMs);
  auto gateway = bot::NewGateway(std::move(gc), buildAdapters(botCfg, switches), bot::Logger());

  // Declared after gateway, so it is destroyed first and its thread never sees a destroyed
  // gateway; signals is destroyed before it.
  stopTask stopper(cancel, gateway.get());
  platform::SignalSubscription signals = platform::SubscribeSignals([&stopper](platform::Signal s) {
    // Returning false declines hang-up; interrupt, terminate and any other signal passed here
    // start the stop.
    if (s == platform::Signal::kHangUp) return false;
    stopper.request();
    return true;
  });
  // channels is printed as given, so it is empty when the channels came from the configuration.
  std::cerr << fmt::format("tarnwick bot starting (model: {}, channels: {})...\n", useModel, channels)
            << "version: " << version << std::endl;
  if (auto st = gateway->Start(ctx); !st) {
    printError("start gateway: " + st.error().message());
    return 1;
  }
  stopper.waitStopped();
  return 0;
}

void botUsage() { std::cout << kBotUsage; }

size_t botAllowlistUserCount(const config::BotAllowlist& a) {
  // Users only; group ids are left out.
  return a.QQUsers.size() + a.FeishuUsers.size() + a.WeixinUsers.size();
}

std::optional<std::map<bot::Platform, bot::ChannelConfig>> botChannelConfigs(
    const std::vector<config::BotConnectionConfig>& connections, bool useModel, bool useRoot) {
  std::map<bot::Platform, bot::ChannelConfig> out;
  for (const auto& c : connections) {
    const std::string provider(base::TrimSpace(c.Provider));
    // Disabled connections and unknown providers, compared after trimming, are skipped.
    if (!c.Enabled ||
        (provider != bot::kPlatformQQ && provider != bot::kPlatformFeishu && provider != bot::kPlatformWeixin))
      continue;
    bot::ChannelConfig entry;
    // A later connection of the same provider starts from the earlier entry, and its fields
    // replace the earlier ones.
    if (auto it = out.find(provider); it != out.end()) entry = it->second;
    if (useModel) entry.Model = std::string(base::TrimSpace(c.Model));
    if (useRoot) entry.WorkspaceRoot = std::string(base::TrimSpace(c.WorkspaceRoot));
    // An entry is kept only if it carries a model or a root; with none kept the result is nullopt
    // and the gateway's channel settings stay untouched.
    if (!entry.Model.empty() || !entry.WorkspaceRoot.empty()) out[provider] = entry;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<checkResult> botDoctorChecks(const config::BotConfig& bot) {
  std::vector<checkResult> checks;
  if (bot.Enabled)
    checks.push_back({"bot.enabled", "ok", ""});
  else
    checks.push_back({"bot.enabled", "disabled", "bot is not enabled in config"});
  if (!bot.QQ.Enabled) {
    checks.push_back({"bot.qq", "disabled", ""});
  } else {
    checks.push_back({"bot.qq.enabled", "ok", ""});
    checks.push_back(secretCheck("bot.qq.app_secret", bot.QQ.AppSecretEnv));
    checks.push_back(appIDCheck("bot.qq.app_id", bot.QQ.AppID));
  }
  if (!bot.Feishu.Enabled) {
    checks.push_back({"bot.feishu", "disabled", ""});
  } else {
    checks.push_back({"bot.feishu.enabled", "ok", ""});
    checks.push_back(secretCheck("bot.feishu.app_secret", bot.Feishu.AppSecretEnv));
    checks.push_back(appIDCheck("bot.feishu.app_id", bot.Feishu.AppID));
    // An empty mode is shown as "webhook".
    checks.push_back({"bot.feishu.mode", "ok", bot.Feishu.Mode.empty() ? "webhook" : bot.Feishu.Mode});
  }
  if (!bot.Weixin.Enabled) {
    checks.push_back({"bot.weixin", "disabled", ""});
  } else {
    checks.push_back({"bot.weixin.enabled", "ok", ""});
    checks.push_back(weixinTokenCheck(bot.Weixin));
  }
  checks.push_back(allowlistCheck(bot.Allowlist));
  return checks;
}

std::string botDoctorText(const std::vector<checkResult>& checks) {
  std::string out;
  for (const auto& c : checks) {
    // Only "missing" and "disabled" get a cross; "ok", "enabled" and "open" all get a tick.
    const bool bad = c.Status == "missing" || c.Status == "disabled";
    out += fmt::format("  {} {}: {}", bad ? "✗" : "✓", c.Name, c.Status);
    if (!c.Detail.empty()) out += " — " + c.Detail;
    out += "\n";
  }
  return out;
}

// Each value goes through the JSON quoting (not Go's %q, whose \x.. and \U........ escapes
// are not JSON), without HTML escaping, so ordinary values keep the bytes they always had.
std::string botDoctorJSON(const std::vector<checkResult>& checks) {
  std::string out = "[\n";
  for (size_t i = 0; i < checks.size(); ++i) {
    const auto& c = checks[i];
    // One object per line, with a comma after every one but the last.
    out += fmt::format("  {{\"name\":{},\"status\":{},\"detail\":{}}}{}\n",
                       base::JsonQuote(c.Name, false), base::JsonQuote(c.Status, false),
                       base::JsonQuote(c.Detail, false), i + 1 < checks.size() ? "," : "");
  }
  return out + "]\n";
}

int botDoctor(const std::vector<std::string>& args) {
  FlagSet fs("bot doctor", std::cerr);
  bool json = false;
  fs.Bool(&json, "json", false, "JSON 格式输出");
  if (!fs.Parse(args)) return 2;
  auto cfg = loadConfig();
  if (!cfg) return 1;
  const auto checks = botDoctorChecks(cfg->Bot);
  std::cout << (json ? botDoctorJSON(checks) : botDoctorText(checks));
  return 0;
}

int botWeixinLogin(const std::vector<std::string>& args) {
  FlagSet fs("bot weixin-login", std::cerr);
  int64_t timeout = 480;
  fs.Int(&timeout, "timeout", 480, "登录超时时间（秒）");
  if (!fs.Parse(args)) return 2;
  auto cfg = loadConfig();
  if (!cfg) return 1;
  if (!cfg->Bot.Weixin.Enabled) {
    printError("weixin bot is not enabled in config");
    return 1;
  }
  // The same limit bounds both the context and Login's own loop.
  const std::chrono::seconds limit(timeout);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto result = bot::weixin::Login(ctx, &std::cout, limit);
  // Releases the timeout's context as soon as Login returns.
  cancel();
  if (!result) {
    printError("weixin login failed: " + result.error().message());
    return 1;
  }
  std::cout << fmt::format("\n微信登录成功: account_id={} user_id={} base_url={}\n", result->AccountID,
                           result->UserID, result->BaseURL)
            << "凭据已保存到 tarnwick 用户配置目录；也可以把 [bot.weixin] account_id 设置为该 account_id。\n";
  return 0;
}

int botCommand(const std::vector<std::string>& args, std::string_view version) {
  // No subcommand prints usage and exits with 2; an explicit help request exits with 0.
  if (args.empty()) {
    botUsage();
    return 2;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    botUsage();
    return 0;
  }
  if (word == "start") return botStart(rest, version);
  if (word == "doctor") return botDoctor(rest);
  if (word == "weixin-login") return botWeixinLogin(rest);
  std::cerr << "unknown bot subcommand " << base::GoQuote(word) << "\n\n";
  botUsage();
  return 2;
}

}  // namespace tarnwick::cli
