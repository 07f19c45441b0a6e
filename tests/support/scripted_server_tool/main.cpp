// scripted_server_tool --script FILE --port-file FILE [--log FILE] [--lifetime SECONDS]
//
// Serves HTTP on 127.0.0.1 from a free port: POST requests on the script's path get the
// script's answers in order (then 500); GET requests on the script's GET paths get their
// fixed status and body. The port is written to the port file once the
// server listens (through a temporary file and a rename, so a reader never sees half of
// it). Every request on the path is logged as one JSON line: milliseconds since start,
// method, path, headers and body, and the monotonic clock in nanoseconds (mono_ns). The program ends
// by itself after its lifetime (60 s by default) or on SIGTERM/SIGINT.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/json.h"
#include "support/chat_script.h"
#include "support/scripted_server.h"

namespace {

using namespace tarnwick;
using testsupport::ScriptedResponse;

struct Args {
  std::string script, portFile, log;
  double lifetime = 60;
};

bool parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--script") {
      a.script = v;
    } else if (k == "--port-file") {
      a.portFile = v;
    } else if (k == "--log") {
      a.log = v;
    } else if (k == "--lifetime") {
      a.lifetime = std::stod(v);
    } else {
      return false;
    }
  }
  return !a.script.empty() && !a.portFile.empty();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parseArgs(argc, argv, args)) {
    std::fprintf(stderr,
                 "usage: scripted_server_tool --script FILE --port-file FILE [--log FILE] "
                 "[--lifetime SECONDS]\n");
    return 2;
  }
  auto script = testsupport::DecodeScript(readFile(args.script));
  if (!script) {
    std::fprintf(stderr, "scripted_server_tool: %s\n", script.error().c_str());
    return 1;
  }
  // Stop requests are waited for below, not handled; blocked before any thread starts,
  // so every thread inherits the mask.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const auto start = std::chrono::steady_clock::now();
  std::mutex mu;
  size_t next = 0;
  std::ofstream log;
  if (!args.log.empty()) log.open(args.log, std::ios::app);

  auto record = [&](const testsupport::RecordedRequest& req) {
    if (!log.is_open()) return;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    base::JsonWriter w(false);
    w.BeginObject();
    w.Key("t_ms").Double(ms);
    // The monotonic clock is shared by every process here: callers compare it with their own.
    w.Key("mono_ns").Int(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
    w.Key("method").String(req.method);
    w.Key("path").String(req.Path());
    w.Key("headers").BeginArray();
    for (const auto& [name, value] : req.headers) {
      w.BeginArray().String(name).String(value).EndArray();
    }
    w.EndArray();
    w.Key("body").String(req.body);
    w.EndObject();
    log << w.str() << "\n" << std::flush;
  };

  testsupport::ScriptedServer server;
  server.Route("POST", script->path, [&](const testsupport::RecordedRequest& req) {
    std::lock_guard lock(mu);
    record(req);
    if (next < script->responses.size()) return script->responses[next++];
    return ScriptedResponse{.status = 500, .body = {{"no scripted response"}}};
  });
  for (const testsupport::ScriptedGet& g : script->gets) {
    server.Route("GET", g.path, [&, g](const testsupport::RecordedRequest& req) {
      std::lock_guard lock(mu);
      record(req);
      return ScriptedResponse{.status = g.status,
                              .headers = {{"Content-Type", "application/json"}},
                              .body = {{g.body}}};
    });
  }

  const std::string tmp = args.portFile + ".tmp";
  { std::ofstream(tmp) << server.Port() << "\n"; }
  if (std::rename(tmp.c_str(), args.portFile.c_str()) != 0) {
    std::perror("scripted_server_tool: port file");
    return 1;
  }
  const auto life = std::chrono::duration<double>(args.lifetime);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(life);
  timespec timeout{
      static_cast<time_t>(secs.count()),
      static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(life - secs).count())};
  while (::sigtimedwait(&stops, nullptr, &timeout) < 0 && errno == EINTR) {
  }
  return 0;
}
