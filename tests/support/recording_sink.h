// A sink that keeps every event and readiness audit it is given, for tests that assert on
// what a run reported. Thread-safe on its own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "event/event.h"

namespace tarnwick::testsupport {

// Events and audits go into two lists under one mutex, so calls from any number of threads are
// safe; every reader returns a copy taken under the lock, never a reference into a list.
class RecordingSink : public event::Sink, public event::ReadinessAuditSink {
 public:
  void Emit(const event::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  void RecordReadinessAudit(const event::ReadinessAudit& a) override {
    std::lock_guard lock(mu_);
    audits_.push_back(a);
  }
  std::vector<event::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Filters a copy taken by Events(), so the lock is held only while copying; events emitted after
  // that copy are not in the result.
  std::vector<event::Event> OfKind(event::Kind k) const {
    std::vector<event::Event> out;
    for (auto& e : Events()) {
      if (e.Kind == k) out.push_back(e);
    }
    return out;
  }
  std::vector<event::Kind> Kinds() const {
    std::vector<event::Kind> out;
    for (auto& e : Events()) out.push_back(e.Kind);
    return out;
  }
  // Returns the Text of the kNotice events only, in the order they were emitted.
  std::vector<std::string> Notices() const {
    std::vector<std::string> out;
    for (auto& e : OfKind(event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
  std::vector<event::ReadinessAudit> Audits() const {
    std::lock_guard lock(mu_);
    return audits_;
  }
  // Empties both lists under one lock, so no reader can see the events gone but the audits still
  // there.
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    audits_.clear();
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<event::Event> events_;
  std::vector<event::ReadinessAudit> audits_;
};

}  // namespace tarnwick::testsupport
