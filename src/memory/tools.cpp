/*
 * Wraps a Store in two model-facing tools, remember and forget. Each Execute reads its JSON
 * arguments through tool::ArgReader, checks them and calls Store::Save or Store::Delete. When the
 * call context carries a memory queue, it then queues a note so the running conversation learns of
 * the change. It ends by returning a one-line result. Each tool holds its own Store value, so it
 * works on the directory it was built with.
 */
#include "memory/tools.h"

#include "base/text.h"
#include "tool/args.h"
#include "memory/queue.h"

namespace tarnwick::memory {
namespace {

// Returned as the remember tool's description. It tells the model which of the four types to pick
// and to reuse an existing name, which Save turns into an overwrite of the same file.
constexpr std::string_view kRememberDescription =
    "Save a durable fact to this project's memory so that future conversations start with "
    "it. Save only what is worth keeping across conversations, by type: \"user\" for who the "
    "user is and their preferences; \"feedback\" for guidance on how to work, including the "
    "why; \"project\" for ongoing goals, decisions or constraints that the code itself does "
    "not show; \"reference\" for pointers to outside resources (dashboards, tickets, docs). "
    "For feedback and project memories, write the body with a \"**Why:**\" line and a "
    "\"**How to apply:**\" line, and link related memories with [[their-name]]. Do not save "
    "what the repository already records (code structure, git history, README content) or "
    "what only matters to the current conversation. Check the saved-memories index that was "
    "loaded into your context first: reuse an existing name to update a fact instead of "
    "creating a near-duplicate, and use forget for facts that became wrong. The index of "
    "saved memories loads automatically at the start of each conversation.";

// Only description and body are required, matching the emptiness check in Execute. The type enum
// lists the four values NormalizeType keeps, though Execute also takes any other text and maps it
// to "project".
constexpr std::string_view kRememberSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "description": "Short kebab-case slug identifying the fact, e.g. \"prefers-tabs\". Reusing a name overwrites that memory — do that to update an existing fact. Omit to derive one from the description."},
    "title": {"type": "string", "description": "Short human-readable label shown in the memory index, e.g. \"Prefers tabs\". Omit to derive one from the name."},
    "description": {"type": "string", "description": "One-line hook shown in the index — the phrase a future session reads to decide whether to open this memory. Make it specific."},
    "type": {"type": "string", "enum": ["user", "feedback", "project", "reference"], "description": "Category of the fact."},
    "body": {"type": "string", "description": "The fact itself (Markdown). For feedback/project, include a \"**Why:**\" line and a \"**How to apply:**\" line; link related memories with [[their-name]]."}
  },
  "required": ["description", "body"]
})";

// Returned as the forget tool's description.
constexpr std::string_view kForgetDescription =
    "Delete a saved memory by name when it is wrong, stale or superseded, so that it stops "
    "loading into future conversations. Use the slug from the memory index (the part before "
    "\".md\" in an index link). To change a fact, prefer saving it again with remember under "
    "the same name over forgetting and recreating it; keep forget for facts that should no "
    "longer exist at all.";

// The name may be any text: Delete slugs it, so only its slug has to match a stored file.
constexpr std::string_view kForgetSchema = R"({
  "type": "object",
  "properties": {
    "name": {"type": "string", "description": "Slug of the memory to delete, as shown in the index (the \"<name>\" in \"[label](<name>.md)\")."}
  },
  "required": ["name"]
})";

// A failed result with empty output.
tool::Result fail(std::string msg) { return {"", base::NewError(std::move(msg))}; }

class RememberTool final : public tool::Tool {
 public:
  explicit RememberTool(Store s) : store_(std::move(s)) {}
  std::string Description() const override { return std::string(kRememberDescription); }
  std::string Name() const override { return "remember"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kRememberSchema); }

  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    tool::ArgReader r(args);
    Memory m;
    r.String("name", m.Name);
    r.String("title", m.Title);
    r.String("description", m.Description);
    r.String("type", m.Type);
    r.String("body", m.Body);
    // Argument errors are wrapped under "invalid arguments" before any field is checked.
    if (r.Err()) return {"", base::Wrap("invalid arguments", r.Err())};
    if (m.Description.empty() || m.Body.empty()) return fail("description and body are required");
    // With no name, the title and then the description stand in, and Save slugs whichever is used.
    // Description "Uses tabs, not spaces" with no name or title saves as "uses-tabs-not-spaces".
    if (m.Name.empty()) m.Name = m.Title.empty() ? m.Description : m.Title;
    m.Type = NormalizeType(m.Type);
    SaveResult saved = store_.Save(m);
    // A failed index write returns only the error here, although the memory file was already
    // written.
    if (saved.Err) return {"", saved.Err};
    if (auto q = QueueFromContext(ctx)) {
      // The note uses the same slug that Save gave the file, so it matches the index link.
      q->QueueMemory("Saved memory \"" + slug(m.Name) + "\": " + oneLine(m.Description));
    }
    return {"Saved memory to " + saved.Path +
                " (it applies now and loads automatically in future sessions).",
            {}};
  }

 private:
  Store store_;
};

class ForgetTool final : public tool::Tool {
 public:
  explicit ForgetTool(Store s) : store_(std::move(s)) {}
  std::string Description() const override { return std::string(kForgetDescription); }
  std::string Name() const override { return "forget"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kForgetSchema); }

  tool::Result Execute(const base::Context& ctx, std::string_view args) override {
    tool::ArgReader r(args);
    std::string name;
    r.String("name", name);
    if (r.Err()) return {"", base::Wrap("invalid arguments", r.Err())};
    if (name.empty()) return fail("name is required");
    // Delete slugs the name and treats a missing file as removed, so an unknown name still reports
    // success.
    if (auto st = store_.Delete(name); !st) return {"", st.error()};
    if (auto q = QueueFromContext(ctx)) {
      // The note asks the conversation to ignore the index line already in its context; only later
      // sessions read the rewritten index.
      q->QueueMemory("Deleted memory \"" + slug(name) +
                     "\" \u2014 disregard its line still shown in the saved-memories index "
                     "until next session.");
    }
    // The reply quotes the name as given, while the queued note shows its slug.
    return {"Forgot memory " + base::GoQuote(name) +
                " (it no longer applies and will not load in future sessions).",
            {}};
  }

 private:
  Store store_;
};

}  // namespace

// Each factory returns a new tool holding its own copy of the store.
std::shared_ptr<tool::Tool> NewRememberTool(Store store) {
  return std::make_shared<RememberTool>(std::move(store));
}

std::shared_ptr<tool::Tool> NewForgetTool(Store store) {
  return std::make_shared<ForgetTool>(std::move(store));
}

}  // namespace tarnwick::memory
