// Fake tools for tests that drive the agent: a tool whose behaviour is a function and that
// counts its calls, and a writer tool with a fixed preview.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diff/change.h"
#include "tool/tool.h"

namespace tarnwick::testsupport {

using ExecFn = std::function<tool::Result(const base::Context&, std::string_view args)>;

/// A tool whose behaviour is a function; counts its calls.
class FakeTool : public tool::Tool {
 public:
  FakeTool(std::string name, bool readOnly, ExecFn fn, std::string schema = "")
      : name_(std::move(name)),
        readOnly_(readOnly),
        fn_(std::move(fn)),
        schema_(std::move(schema)) {}
  std::string Description() const override { return "fake " + name_; }
  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    ++calls;
    return fn_ ? fn_(ctx, args) : tool::Result{"ok", {}};
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return readOnly_; }
  std::string Schema() const override { return schema_; }
  std::atomic<int> calls{0};

 private:
  std::string name_;
  bool readOnly_;
  ExecFn fn_;
  std::string schema_;
};

/// A writer tool with a preview.
class PreviewTool : public FakeTool, public tool::Previewer {
 public:
  PreviewTool(std::string name, ExecFn fn) : FakeTool(std::move(name), false, std::move(fn)) {}
  std::expected<diff::Change, base::Error> Preview(std::string_view) override {
    diff::Change c;
    c.Path = "a.txt";
    c.Kind = diff::kKindModify;
    c.OldText = "a\n";
    c.NewText = "b\n";
    c.Added = 1;
    c.Removed = 1;
    c.Diff = "-a\n+b\n";
    return c;
  }
};

}  // namespace tarnwick::testsupport
