// Memory notes through the controller: quick notes into an instruction document, deleting
// a saved memory, and the current memory set. Each holds the state lock through its file
// work and the reload, so notes and reloads never interleave.
#include <fmt/format.h>

#include "base/text.h"
#include "control/controller.h"
#include "instruction/instruction.h"

namespace tarnwick::control {

std::expected<std::string, base::Error> Controller::QuickAdd(std::string_view scope,
                                                             std::string_view note) {
  std::lock_guard lock(mu_);
  if (!mem_) return std::string();
  std::string path = instruction::DocPath(*mem_, scope);
  if (path.empty()) {
    return base::Fail(
        base::NewError(fmt::format("no target file for memory scope {}", base::GoQuote(scope))));
  }
  if (auto st = instruction::AppendDoc(path, note); !st) return base::Fail(st.error());
  pendingMemory_.emplace_back(note);
  refreshMemoryLocked();
  return path;
}

base::Status Controller::ForgetMemory(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!mem_) return {};
  if (auto st = mem_->Store.Delete(name); !st) return st;
  pendingMemory_.push_back(fmt::format(
      "Deleted memory \"{}\" — disregard its line still shown in the saved-memories index "
      "until next session.",
      name));
  refreshMemoryLocked();
  return {};
}

std::shared_ptr<const instruction::Set> Controller::Memory() const {
  std::lock_guard lock(mu_);
  return mem_;
}

}  // namespace tarnwick::control
