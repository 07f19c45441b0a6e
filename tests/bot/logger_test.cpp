/*
 * Checks two things about bot loggers. First, each one puts its fixed leading field (component for
 * the gateway logger, platform for a per-platform one) before the caller's fields. Second, records
 * below the captured level are dropped.
 */
#include "bot/logger.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarnwick::bot {
namespace {

using testsupport::LogCapture;

TEST(BotLogger, LeadingFieldsComeFirstAndTheLevelFilters) {
  LogCapture logs(base::log::Level::kInfo);
  Logger::Gateway().Warn("turn failed", {{"session", "abc"}});
  Logger::ForPlatform("qq").Info("connected", {});
  Logger::ForPlatform("qq").Debug("dropped below the level", {{"k", "v"}});
  Logger().Error("bare", {{"err", "x"}});

  const auto recs = logs.Records();
  // Three records, not four: the Debug call is below kInfo, so it is never captured.
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].level, base::log::Level::kWarn);
  ASSERT_EQ(recs[0].fields.size(), 2u);
  EXPECT_EQ(recs[0].fields[0].key, "component");
  EXPECT_EQ(recs[0].fields[0].value, "bot_gateway");
  EXPECT_EQ(recs[0].fields[1].key, "session");
  EXPECT_EQ(recs[1].message, "connected");
  ASSERT_EQ(recs[1].fields.size(), 1u);
  EXPECT_EQ(recs[1].fields[0].key, "platform");
  EXPECT_EQ(recs[1].fields[0].value, "qq");
  // A default-constructed Logger adds no leading field, so the caller's err field comes first.
  EXPECT_EQ(recs[2].message, "bare");
  ASSERT_EQ(recs[2].fields.size(), 1u);
  EXPECT_EQ(recs[2].fields[0].key, "err");
}

}  // namespace
}  // namespace tarnwick::bot
