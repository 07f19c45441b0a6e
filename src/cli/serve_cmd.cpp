#include "cli/serve_cmd.h"

#include <atomic>
#include <iostream>

#include "agent/log_file.h"
#include "base/context.h"
#include "boot/build.h"
#include "cli/dispatch.h"
#include "cli/flags.h"
#include "control/controller.h"
#include "platform/signals.h"
#include "serve/broadcaster.h"
#include "serve/server.h"

namespace tarnwick::cli {
namespace {

struct ServeFlags {
  std::string model;
  int64_t maxSteps = 0;
  std::string addr;
  std::string resume;
};

// Closes, once, whichever controller the server holds when the command returns: the one
// built here or the one a model switch put in its place.
struct CloseCurrent {
  std::shared_ptr<control::Controller> built;
  std::shared_ptr<serve::Server> server;
  ~CloseCurrent() {
    auto c = server ? server->ctl() : built;
    if (c) c->Close();
  }
};

// Sets up the conversation: the --resume log, else a new log in the session directory.
base::Status startConversation(control::Controller& c, const std::string& resume) {
  if (!resume.empty()) {
    auto session = agent::LoadSession(resume);
    if (!session) return base::Fail(session.error());
    return c.Resume(*session, resume);
  }
  if (!c.SessionDir().empty()) c.SetSessionPath(agent::NewSessionPath(c.SessionDir(), c.Label()));
  return {};
}

void warnIfExposed(const std::string& addr) {
  auto hp = serve::splitHostPort(addr);
  if (hp && !hp->first.empty() && serve::isLoopbackHost(hp->first)) return;
  std::cerr << "warning: listening on " << addr
            << " is not loopback: anyone who can reach it can run commands through the agent\n";
}

}  // namespace

int runServe(const std::vector<std::string>& args) {
  FlagSet fs("serve", std::cerr);
  ServeFlags f;
  fs.String(&f.model, "model", "", "provider name (default: config default_model)");
  fs.Int(&f.maxSteps, "max-steps", 0, "max tool-call rounds (0 = use config/default)");
  fs.String(&f.addr, "addr", "127.0.0.1:8787", "listen address");
  fs.String(&f.resume, "resume", "", "resume a saved session file");
  if (!fs.Parse(args)) return 2;
  auto bc = serve::NewBroadcaster();
  ensureRegistries();
  boot::Options o;
  o.Model = f.model;
  o.MaxSteps = f.maxSteps;
  o.RequireKey = true;
  o.Sink = bc;
  auto built = boot::Build(base::Context::Background(), std::move(o));
  if (!built) {
    printError(built.error().message());
    return 1;
  }
  CloseCurrent closer{*built, nullptr};
  control::Controller& c = **built;
  if (auto st = startConversation(c, f.resume); !st) {
    printError(st.error().message());
    return 1;
  }
  // Taken over before the address line is printed: whoever reads the line may interrupt
  // at once, and that must stop the server as any later interrupt does, never kill it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto bySignal = std::make_shared<std::atomic<bool>>(false);
  platform::SignalSubscription signals =
      platform::SubscribeSignals([cancel, bySignal](platform::Signal s) {
        if (s == platform::Signal::kHangUp) return false;
        bySignal->store(true);
        cancel();
        return true;
      });
  std::cout << "tarnwick serve — " << c.Label() << " on http://" << f.addr << "\n" << std::flush;

  closer.server = serve::New(*built, bc, serve::ServerOptions{.modelRef = f.model});
  warnIfExposed(f.addr);
  auto st = closer.server->RunGraceful(ctx, f.addr);
  signals.Cancel();
  cancel();
  if (bySignal->load()) return 0;
  printError(st ? std::string("server stopped") : st.error().message());
  return 1;
}

}  // namespace tarnwick::cli
