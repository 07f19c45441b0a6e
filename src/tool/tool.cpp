/*
 * Implements the shared machinery of the tool contract: a context slot for progress reporting, the
 * built-in catalogue and the per-agent Registry. The catalogue is a function-local static map,
 * created on first use, filled by RegisterBuiltin and read by Builtins and LookupBuiltin without a
 * lock. Registry keeps three structures in step under one shared_mutex: tools_ by name, order_ in
 * first-add order, and canon_ with each canonical schema. Readers take the shared lock; Add and
 * RemovePrefix take the exclusive one.
 */
#include "tool/tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "provider/schema.h"

namespace tarnwick::tool {

namespace {

const base::ContextKey<ProgressFunc> kProgressKey{"tool-progress"};

std::map<std::string, std::shared_ptr<Tool>, std::less<>>& catalogue() {
  static std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools;
  return tools;
}

}  // namespace

base::Context WithProgress(const base::Context& ctx, ProgressFunc fn) {
  return ctx.WithValue(kProgressKey, std::move(fn));
}

ProgressFunc ProgressFrom(const base::Context& ctx) {
  const ProgressFunc* fn = ctx.Value(kProgressKey);
  // Gives an empty function when ctx holds none, so callers must test it before calling.
  return fn ? *fn : ProgressFunc();
}

void RegisterBuiltin(std::shared_ptr<Tool> t) {
  std::string name = t->Name();
  auto& tools = catalogue();
  if (tools.contains(name)) {
    std::fprintf(stderr, "tool: duplicate built-in %s\n", name.c_str());
    std::abort();
  }
  tools.emplace(std::move(name), std::move(t));
}

std::vector<std::shared_ptr<Tool>> Builtins() {
  std::vector<std::shared_ptr<Tool>> out;
  // The map is ordered by name, so the list comes out in byte order of names.
  for (const auto& [name, t] : catalogue()) out.push_back(t);
  return out;
}

std::shared_ptr<Tool> LookupBuiltin(std::string_view name) {
  auto& tools = catalogue();
  auto it = tools.find(name);
  return it == tools.end() ? nullptr : it->second;
}

void Registry::Add(std::shared_ptr<Tool> t) {
  std::unique_lock lock(mu_);
  std::string name = t->Name();
  // Only a new name is appended, so replacing a tool keeps its place in Names.
  if (!tools_.contains(name)) order_.push_back(name);
  canon_[name] = provider::CanonicalizeSchema(t->Schema());
  tools_[name] = std::move(t);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

size_t Registry::Len() const {
  std::shared_lock lock(mu_);
  return tools_.size();
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<provider::ToolSchema> Registry::Schemas() const {
  std::shared_lock lock(mu_);
  std::vector<provider::ToolSchema> out;
  out.reserve(tools_.size());
  for (const auto& [name, t] : tools_) {  // the map is ordered by name
    auto c = canon_.find(name);
    // c is not checked against end, because Add and RemovePrefix always write and erase canon_
    // together with tools_.
    out.push_back(provider::ToolSchema{name, t->Description(), c->second});
  }
  return out;
}

int Registry::RemovePrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  int removed = 0;
  std::vector<std::string> kept;
  for (const std::string& name : order_) {
    if (name.starts_with(prefix)) {
      tools_.erase(name);
      canon_.erase(name);
      ++removed;
    } else {
      kept.push_back(name);
    }
  }
  order_ = std::move(kept);
  return removed;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

bool SplitMCPName(std::string_view name, MCPName& out) {
  constexpr std::string_view kPrefix = "mcp__";
  out = {};
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  size_t sep = rest.find("__");
  if (sep == std::string_view::npos) return false;
  // Splits at the first "__". "mcp__fs__read__all" gives server "fs" and tool "read__all", while
  // "mcp____x" yields an empty server and fails.
  std::string_view server = rest.substr(0, sep), tool = rest.substr(sep + 2);
  if (server.empty() || tool.empty()) return false;
  out.Server = std::string(server);
  out.Tool = std::string(tool);
  return true;
}

bool PreviewChange(const std::shared_ptr<Tool>& t, std::string_view args, diff::Change& out) {
  out = {};
  // Each failing check, including a failed or binary preview below, leaves out empty and returns
  // false.
  if (!t || t->ReadOnly()) return false;
  auto* previewer = dynamic_cast<Previewer*>(t.get());
  if (!previewer) return false;
  auto change = previewer->Preview(args);
  if (!change || change->Binary) return false;
  out = std::move(*change);
  return true;
}

}  // namespace tarnwick::tool
