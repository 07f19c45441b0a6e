// Captures log records for a test: installs itself as the logger's output, and puts the
// previous output and level back when it goes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tarnwick::testsupport {

class LogCapture {
 public:
  /// Captures from now on; with min, also sets the logger's minimum level for the test.
  explicit LogCapture(std::optional<base::log::Level> min = std::nullopt)
      : previous_(base::log::CurrentOutput()),
        previousLevel_(base::log::CurrentLevel()),
        sink_(std::make_shared<Sink>()) {
    if (min) base::log::SetLevel(*min);
    base::log::SetOutput(sink_);
  }
  ~LogCapture() {
    base::log::SetOutput(previous_);
    base::log::SetLevel(previousLevel_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  /// The records written so far, in the order they arrived.
  std::vector<base::log::Record> Records() const {
    std::lock_guard lock(sink_->mu);
    return sink_->records;
  }

  /// The value of key in r, or nullopt.
  static std::optional<std::string> FieldOf(const base::log::Record& r, std::string_view key) {
    for (const auto& f : r.fields) {
      if (f.key == key) return f.value;
    }
    return std::nullopt;
  }

 private:
  struct Sink final : base::log::Output {
    void Write(const base::log::Record& r) override {
      std::lock_guard lock(mu);
      records.push_back(r);
    }
    mutable std::mutex mu;
    std::vector<base::log::Record> records;
  };

  std::shared_ptr<base::log::Output> previous_;
  base::log::Level previousLevel_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarnwick::testsupport
