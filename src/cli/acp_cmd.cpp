#include "cli/acp_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iostream>

#include "base/text.h"
#include "boot/build.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "config/paths.h"
#include "fileutil/path.h"
#include "platform/signals.h"

namespace tarnwick::cli {

namespace {

std::string workingDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "";
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The protocol's own copy of standard output; descriptor 1 then points at standard error,
// so whatever else the process or a child writes there can never break a protocol line.
// -1 when the copy cannot be made (the protocol then uses descriptor 1 itself).
int takeProtocolOutput() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return -1;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::expected<std::shared_ptr<control::Controller>, base::Error> acpFactory::NewSession(
    const base::Context& ctx, const acp::SessionParams& params) {
  std::string cwd(base::TrimSpace(params.Cwd));
  if (cwd.empty()) cwd = workingDir();
  if (!cwd.empty() && !fileutil::IsAbsPath(cwd)) {
    return base::Fail(base::NewError("session cwd must be an absolute path: " + cwd));
  }
  ensureRegistries();
  boot::Options o;
  o.Model = model_;
  o.MaxSteps = 0;
  o.RequireKey = true;
  o.Sink = params.Sink;
  o.Stderr = [](std::string_view text) { std::cerr.write(text.data(), std::streamsize(text.size())).flush(); };
  o.WorkspaceRoot = cwd;
  o.ExtraPlugins = params.MCPServers;
  return boot::Build(ctx, std::move(o));
}

std::string acpFactory::SessionDir() const { return config::SessionDir(); }

int acpCommand(const std::vector<std::string>& args, std::string_view version) {
  FlagSet fs("acp", std::cerr);
  std::string model;
  fs.String(&model, "model", "", "provider name (default: config default_model)");
  if (!fs.Parse(args)) return 2;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Interrupt only: terminate and hang-up keep their default effect, which also ends the
  // MCP servers the sessions started.
  platform::SignalSubscription onInterrupt =
      platform::SubscribeSignals([cancel = cancel](platform::Signal s) {
        if (s != platform::Signal::kInterrupt) return false;
        cancel();
        return true;
      });
  const int out = takeProtocolOutput();
  auto factory = std::make_shared<acpFactory>(model);
  base::Status st = acp::Serve(ctx, STDIN_FILENO, out >= 0 ? out : STDOUT_FILENO, factory,
                               "tarnwick", std::string(version));
  onInterrupt.Cancel();
  cancel();
  if (out >= 0) ::close(out);
  if (!st) {
    printError(st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cli
