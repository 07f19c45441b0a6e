/*
 * Forwards the bot's records to the process-wide log, putting the logger's leading fields before
 * each call's own fields.
 */
#include "bot/logger.h"

namespace tarnwick::bot {

std::vector<base::log::Field> Logger::with(std::vector<base::log::Field> fields) const {
  // Without leading fields the caller's vector is returned unchanged.
  if (leading_.empty()) return fields;
  std::vector<base::log::Field> all;
  all.reserve(leading_.size() + fields.size());
  all.insert(all.end(), leading_.begin(), leading_.end());
  for (auto& f : fields) all.push_back(std::move(f));
  return all;
}

// The level is checked first so a dropped record costs no copy of the fields.
void Logger::Debug(std::string_view msg, std::vector<base::log::Field> fields) const {
  // When the level is off, the fields are dropped without being merged.
  if (base::log::Enabled(base::log::Level::kDebug)) base::log::Debug(msg, with(std::move(fields)));
}
void Logger::Info(std::string_view msg, std::vector<base::log::Field> fields) const {
  if (base::log::Enabled(base::log::Level::kInfo)) base::log::Info(msg, with(std::move(fields)));
}
void Logger::Warn(std::string_view msg, std::vector<base::log::Field> fields) const {
  if (base::log::Enabled(base::log::Level::kWarn)) base::log::Warn(msg, with(std::move(fields)));
}
void Logger::Error(std::string_view msg, std::vector<base::log::Field> fields) const {
  if (base::log::Enabled(base::log::Level::kError)) base::log::Error(msg, with(std::move(fields)));
}

}  // namespace tarnwick::bot
