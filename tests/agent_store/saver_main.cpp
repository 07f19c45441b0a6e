// Saves one of two large conversations over the same log, alternately and forever, each
// followed by the log's branch sidecar, and reports on standard output: 's' before each
// save starts, 'b' before the sidecar's write, 'd' after both writes are done. The crash test kills it at arbitrary
// moments and checks what is left on disk.
//
// With "--hold <log path>" it is a program that has the log open instead: it claims the
// log, creates a temporary file of each writer beside it, reports 'h' and waits to be
// killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/branch.h"
#include "agent/log_file.h"
#include "agent/log_lock.h"
#include "agent/session.h"
#include "agent/store_fs.h"

using tarnwick::agent::Save;
using tarnwick::agent::Session;

namespace {

void fill(Session& s, char c, int count, size_t size) {
  for (int i = 0; i < count; ++i) {
    tarnwick::provider::Message m;
    m.Role = i % 2 ? "assistant" : "user";
    m.Content = std::to_string(i) + ":" + std::string(size, c);
    s.Add(std::move(m));
  }
}

void report(char c) {
  while (::write(STDOUT_FILENO, &c, 1) < 0) {
  }
}

}  // namespace

int holdLog(const std::string& log) {
  auto lock = tarnwick::agent::LogLock::Acquire(log);
  if (!lock) {
    std::fprintf(stderr, "%s\n", lock.error().message().c_str());
    return 1;
  }
  // One temporary of each kind a writer keeps beside a log.
  for (const char* prefix : {".session.", ".branch.", ".acp-session."}) {
    auto tmp = tarnwick::agent::CreateLockedTemp(tarnwick::agent::DirOf(log), prefix, ".tmp");
    if (!tmp) return 1;
  }
  report('h');
  for (;;) ::pause();
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hold") return holdLog(argv[2]);
  if (argc != 2) {
    std::fprintf(stderr, "usage: agent_store_saver <log path>\n");
    return 2;
  }
  Session a, b;
  fill(a, 'a', 1500, 500);
  fill(b, 'b', 1000, 800);
  // A sidecar large enough that kills land inside its write too.
  tarnwick::agent::BranchMeta meta;
  meta.TopicTitle = std::string(256 * 1024, 't');
  for (unsigned i = 0;; ++i) {
    report('s');
    if (auto st = Save(i % 2 ? b : a, argv[1]); !st) {
      std::fprintf(stderr, "save: %s\n", st.error().message().c_str());
      return 1;
    }
    report('b');
    if (auto st = tarnwick::agent::SaveBranchMeta(argv[1], meta); !st) {
      std::fprintf(stderr, "branch: %s\n", st.error().message().c_str());
      return 1;
    }
    report('d');
  }
}
