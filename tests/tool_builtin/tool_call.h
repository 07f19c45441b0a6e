// Helpers for calling the file tools in tests: JSON arguments, the outcome of one call as
// text, and the rule that a writer's preview is exactly the change its call makes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "diff/diff.h"
#include "fileutil/encoding/encoding.h"
#include "support/temp_tree.h"
#include "tool/builtin/builtin.h"
#include "tool/tool.h"

namespace tarnwick::tool::builtin::testing {

/// Fills the process-wide catalogue, once per test process (a second fill would stop it).
inline void EnsureBuiltins() {
  static std::once_flag once;
  std::call_once(once, RegisterBuiltins);
}

/// What one call returned: the result text, or the error message.
struct Outcome {
  std::string out;
  std::string err;
  bool ok() const { return err.empty(); }
};

inline Outcome Call(Tool& t, const base::Context& ctx, const nlohmann::json& args) {
  Result r = t.Execute(ctx, args.dump());
  return {r.Output, r.Err ? r.Err.message() : ""};
}

inline Outcome Call(Tool& t, const nlohmann::json& args) {
  return Call(t, base::Context::Background(), args);
}

inline Outcome CallRaw(Tool& t, std::string_view args) {
  Result r = t.Execute(base::Context::Background(), args);
  return {r.Output, r.Err ? r.Err.message() : ""};
}

/// The decoded text of a file in its own encoding ("<missing>" when it is not there).
inline std::string Decoded(const std::string& path) {
  std::string bytes = tarnwick::testing::TempTree::read(path);
  if (bytes == "<missing>") return bytes;
  auto kind = fileutil::encoding::Detect(bytes);
  return fileutil::encoding::Decode(bytes, kind);
}

/// Previews a call, runs it, and checks that the preview described exactly the change the
/// call made to the file at path (when the call succeeded) and failed alike otherwise.
inline Outcome PreviewedCall(Tool& t, const nlohmann::json& args, const std::string& path) {
  auto* pv = dynamic_cast<Previewer*>(&t);
  EXPECT_NE(pv, nullptr) << t.Name();
  std::string before = Decoded(path);
  auto change = pv->Preview(args.dump());
  Outcome o = Call(t, args);
  if (!o.ok()) {
    EXPECT_FALSE(change) << "preview succeeded where the call failed: " << o.err;
    if (!change) {
      EXPECT_EQ(change.error().message(), o.err);
    }
    return o;
  }
  EXPECT_TRUE(change) << change.error().message();
  if (!change) return o;
  std::string after = Decoded(path);
  bool created = before == "<missing>";
  EXPECT_EQ(change->Kind, created ? diff::kKindCreate : diff::kKindModify);
  EXPECT_EQ(*change, diff::Build(change->Path, created ? "" : before, after, change->Kind))
      << "the preview differs from what the call wrote";
  return o;
}

}  // namespace tarnwick::tool::builtin::testing
