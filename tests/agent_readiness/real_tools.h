// Tools for the readiness and gate tests that really act: a writer that writes files in
// a work directory, a reader, a shell that runs its command through /bin/sh there, and the
// two task-list tools, which only accept their arguments (the verdict reads the ledger).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/fixture.h"
#include "proc/proc.h"
#include "support/temp_tree.h"

namespace tarnwick::agent::testing_fakes {

/// The string field key of a JSON object text, or nothing.
inline std::optional<std::string> StringArg(std::string_view args, const char* key) {
  auto j = nlohmann::json::parse(args, nullptr, false);
  if (!j.is_object() || !j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

/// Runs script through /bin/sh in dir: the combined output, and an error for a failed
/// start or a non-zero exit.
inline tool::Result RunShell(const base::Context& ctx, const std::string& dir,
                             std::string script) {
  proc::Cmd c = proc::Shell(std::move(script));
  c.Dir = dir;
  c.StderrToStdout = true;
  if (auto st = proc::Start(c); !st) return {"", st.error()};
  std::string out;
  auto copied = c.Process->CopyOutput(ctx, [&](proc::Stream, std::string_view d) { out += d; });
  auto status = c.Process->Wait(ctx);
  if (!copied) return {out, copied.error()};
  if (!status) return {out, status.error()};
  if (!status->Success()) return {out, base::NewError(status->String())};
  return {out, {}};
}

/// A work directory with the real tools registered in a harness.
struct Workspace {
  testing::TempTree dir;

  void AddTools(Harness& h) const {
    const std::string root = dir.root();
    h.Add("write_file", false, [root](const base::Context&, std::string_view args) {
      auto path = StringArg(args, "path");
      auto content = StringArg(args, "content");
      if (!path || !content) return tool::Result{"", base::NewError("path and content required")};
      std::filesystem::path p = root + "/" + *path;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream out(p, std::ios::binary);
      if (!(out << *content)) return tool::Result{"", base::NewError("cannot write " + *path)};
      return tool::Result{"wrote " + *path, {}};
    });
    h.Add("read_file", true, [root](const base::Context&, std::string_view args) {
      auto path = StringArg(args, "path");
      std::string text = path ? testing::TempTree::read(root + "/" + *path) : "<missing>";
      if (text == "<missing>") return tool::Result{"", base::NewError("no such file")};
      return tool::Result{text, {}};
    });
    h.Add("bash", false, [root](const base::Context& ctx, std::string_view args) {
      auto command = StringArg(args, "command");
      if (!command) return tool::Result{"", base::NewError("command required")};
      return RunShell(ctx, root, *command);
    });
    h.Add("todo_write", true);
    h.Add("complete_step", true, [](const base::Context&, std::string_view args) {
      if (StringArg(args, "step") == "fail") return tool::Result{"", base::NewError("no evidence")};
      return tool::Result{"step completed", {}};
    });
  }
};

inline std::string Json(const nlohmann::json& j) { return j.dump(); }

inline provider::ToolCall Write(std::string id, std::string path, std::string content = "x\n") {
  return Call(std::move(id), "write_file", Json({{"path", path}, {"content", content}}));
}
inline provider::ToolCall Read(std::string id, std::string path) {
  return Call(std::move(id), "read_file", Json({{"path", path}}));
}
inline provider::ToolCall Bash(std::string id, std::string command) {
  return Call(std::move(id), "bash", Json({{"command", command}}));
}
inline provider::ToolCall Step(std::string id, std::string step) {
  return Call(std::move(id), "complete_step", Json({{"step", step}}));
}
/// A todo_write call; each item is {content, status}.
inline provider::ToolCall Todos(std::string id,
                                std::vector<std::pair<std::string, std::string>> items) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& [content, status] : items) list.push_back({{"content", content}, {"status", status}});
  return Call(std::move(id), "todo_write", Json({{"todos", list}}));
}

}  // namespace tarnwick::agent::testing_fakes
