// The bot's logging: the process-wide logger with the fields that name who speaks.
// The gateway logs as component=bot_gateway, an adapter as platform=<name>; those fields
// lead every record, before the caller's own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tarnwick::bot {

class Logger {
 public:
  Logger() = default;
  explicit Logger(std::vector<base::log::Field> leading) : leading_(std::move(leading)) {}

  /// The gateway's logger.
  static Logger Gateway() { return Logger(std::vector<base::log::Field>{{"component", "bot_gateway"}}); }
  /// An adapter's logger ("feishu", "qq", "weixin" …).
  static Logger ForPlatform(std::string_view name) {
    return Logger(std::vector<base::log::Field>{{"platform", std::string(name)}});
  }

  void Debug(std::string_view msg, std::vector<base::log::Field> fields = {}) const;
  void Info(std::string_view msg, std::vector<base::log::Field> fields = {}) const;
  void Warn(std::string_view msg, std::vector<base::log::Field> fields = {}) const;
  void Error(std::string_view msg, std::vector<base::log::Field> fields = {}) const;

  const std::vector<base::log::Field>& Leading() const { return leading_; }

 private:
  std::vector<base::log::Field> with(std::vector<base::log::Field> fields) const;

  std::vector<base::log::Field> leading_;
};

}  // namespace tarnwick::bot
