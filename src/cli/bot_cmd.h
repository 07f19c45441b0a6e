// `tarnwick bot`: starts the chat-bot gateway, checks the bot setup and logs a WeChat
// account in by QR code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/gateway.h"
#include "config/config.h"

namespace tarnwick::cli {

/// The words after "bot"; returns the exit status.
int botCommand(const std::vector<std::string>& args, std::string_view version);
int botStart(const std::vector<std::string>& args, std::string_view version);
int botDoctor(const std::vector<std::string>& args);
int botWeixinLogin(const std::vector<std::string>& args);
/// The usage text on standard output.
void botUsage();

/// The per-platform overrides of the enabled connections (a later connection of a platform
/// replaces an earlier one); nothing when no platform gets an override.
std::optional<std::map<bot::Platform, bot::ChannelConfig>> botChannelConfigs(
    const std::vector<config::BotConnectionConfig>& connections, bool useModel, bool useRoot);
/// The user entries of the three platforms together; groups do not count.
size_t botAllowlistUserCount(const config::BotAllowlist& a);

/// One line of the bot doctor.
struct checkResult {
  std::string Name;
  std::string Status;
  std::string Detail;
};
std::vector<checkResult> botDoctorChecks(const config::BotConfig& bot);
/// The doctor's text form and JSON form.
std::string botDoctorText(const std::vector<checkResult>& checks);
std::string botDoctorJSON(const std::vector<checkResult>& checks);

}  // namespace tarnwick::cli
