// Options of the read-only sub-commands that talk to a service: npm, cargo, kubectl and
// docker reach a host of the command line's choosing, with the command line's words (or
// the credentials of the chosen configuration) in the request, when an option picks the
// endpoint or the configuration. Such a command is no longer "only looking".

#include <algorithm>
#include <string>

#include "base/text.h"
#include "permission/bash_args.h"
#include "permission/option_words.h"

namespace tarnwick::permission {
namespace {

// npm reads any "--key=value" as a setting (registry, userconfig, proxy, scoped
// registries, ...) and accepts shortened keys, so only known display options pass.
bool npmOptionsKnown(Words args) {
  return onlyKnownOptions(
      args,
      {"json", "long", "parseable", "all", "depth", "global", "omit", "include", "production",
       "dev", "audit-level", "workspace", "workspaces", "include-workspace-root",
       "package-lock-only", "color", "no-color", "unicode", "no-unicode"},
      "lpagw");
}

// cargo search: --index, --registry, --config and -Z choose where the query goes.
bool cargoOptionsKnown(Words args) {
  return onlyKnownOptions(
      args, {"limit", "quiet", "verbose", "color", "frozen", "locked", "offline", "help"}, "qvh");
}

// kubectl: the server, the kubeconfig and the credentials it names, and files it reads
// or fetches (-f accepts a URL) or writes (profiles, caches, logs).
bool kubectlOptionsSafe(std::string_view sub, Words args) {
  std::string_view shortUnsafe = sub == "logs" ? "s" : "sfk";  // logs -f is --follow
  return !pflagOptionUnsafe(args,
                            {"server",
                             "kubeconfig",
                             "context",
                             "cluster",
                             "user",
                             "token",
                             "username",
                             "password",
                             "as",
                             "as-group",
                             "as-uid",
                             "certificate-authority",
                             "client-certificate",
                             "client-key",
                             "insecure-skip-tls-verify",
                             "insecure-skip-tls-verify-backend",
                             "tls-server-name",
                             "cache-dir",
                             "profile",
                             "profile-output",
                             "log-file",
                             "log-dir",
                             "filename",
                             "kustomize"},
                            shortUnsafe, "onlcLv");
}

// kubectl get/describe of Secret objects prints their values (base64 is no protection).
// Any word naming the resource type counts: "secrets", "secret/x", "pods,secrets",
// "secrets.v1".
bool namesSecretResource(Words args) {
  for (const ShellWord& w : args) {
    if (w.value.starts_with('-')) continue;
    std::string lowered = base::AsciiLower(w.value);
    std::string_view rest = lowered;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view type = rest.substr(0, std::min(comma, rest.find_first_of("/.")));
      if (type == "secret" || type == "secrets") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// docker: the daemon to talk to and the configuration that names it and its helpers.
bool dockerOptionsSafe(Words args) {
  return !pflagOptionUnsafe(
      args, {"host", "context", "config", "tls", "tlscacert", "tlscert", "tlskey", "tlsverify"},
      "Hc", "fn");
}

}  // namespace

bool networkOptionsKeepReadOnly(std::string_view command, std::string_view subcommand, Words args) {
  if (command == "npm") return npmOptionsKnown(args);
  if (command == "cargo") return cargoOptionsKnown(args);
  if (command == "kubectl")
    return kubectlOptionsSafe(subcommand, args) && !namesSecretResource(args);
  // docker inspect shows a container's environment, where its passwords usually are.
  if (command == "docker") return subcommand != "inspect" && dockerOptionsSafe(args);
  return true;
}

}  // namespace tarnwick::permission
