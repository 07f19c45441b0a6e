// `tarnwick acp` (also `tarnwick --acp`): the editor-protocol server on standard input and
// output, one controller per protocol session, built when the editor asks for a session.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acp/service.h"

namespace tarnwick::cli {

/// The arguments after "acp" and the version text; the exit status: 0 at the end of
/// input, 2 for a flag error, 1 with one "error: " line for any other end (an interrupt
/// included).
int acpCommand(const std::vector<std::string>& args, std::string_view version);

/// The sessions' factory: each session's controller is built with the flag's model (empty:
/// the configured default), a required API key, the session's working directory as the
/// workspace root and the session's MCP servers added to the configured ones.
class acpFactory final : public acp::Factory, public acp::SessionDirProvider {
 public:
  explicit acpFactory(std::string model) : model_(std::move(model)) {}

  /// Trims params.Cwd, takes the process's working directory for an empty one and
  /// refuses a relative one ("session cwd must be an absolute path: <dir>") before
  /// anything is built.
  std::expected<std::shared_ptr<control::Controller>, base::Error> NewSession(
      const base::Context& ctx, const acp::SessionParams& params) override;
  /// The configured session directory, "" when it cannot be determined.
  std::string SessionDir() const override;

 private:
  std::string model_;
};

}  // namespace tarnwick::cli
