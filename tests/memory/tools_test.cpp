#include "memory/tools.h"

#include <gtest/gtest.h>

#include <mutex>

#include "memory/queue.h"
#include "support/temp_tree.h"

namespace tarnwick::memory {
namespace {

using tarnwick::testing::TempTree;

class RecordingQueue : public Queue {
 public:
  void QueueMemory(std::string_view note) override {
    std::lock_guard lock(mu_);
    notes_.emplace_back(note);
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> notes_;
};

class MemoryToolsTest : public ::testing::Test {
 protected:
  TempTree tree_;
  Store store_ = StoreFor(tree_.path("user"), "/work/app");
  std::string dir_ = tree_.path("user/projects/-work-app/memory");
  std::shared_ptr<RecordingQueue> queue_ = std::make_shared<RecordingQueue>();
  base::Context ctx_ = WithQueue(base::Context::Background(), queue_);
};

TEST_F(MemoryToolsTest, RememberThenForgetRoundTrip) {
  auto remember = NewRememberTool(store_);
  EXPECT_EQ(remember->Name(), "remember");
  EXPECT_FALSE(remember->ReadOnly());
  tool::Result r = remember->Execute(
      ctx_, R"({"name":"Prefers Tabs!","type":" Feedback ","description":"Indent with tabs,\nnot spaces","body":"Use tabs.\n**Why:** team style.\n"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output, "Saved memory to " + dir_ +
                          "/prefers-tabs.md (it applies now and loads automatically in future "
                          "sessions).");
  EXPECT_EQ(TempTree::read(dir_ + "/prefers-tabs.md"),
            "---\nname: prefers-tabs\ndescription: Indent with tabs, not spaces\nmetadata:\n"
            "  type: feedback\n---\n\nUse tabs.\n**Why:** team style.\n");
  EXPECT_EQ(TempTree::read(dir_ + "/MEMORY.md"),
            "# Memory\n\n- [prefers tabs](prefers-tabs.md) \u2014 Indent with tabs, not spaces\n");

  auto forget = NewForgetTool(store_);
  r = forget->Execute(ctx_, R"({"name":"Prefers Tabs!"})");
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Output,
            "Forgot memory \"Prefers Tabs!\" (it no longer applies and will not load in future "
            "sessions).");
  EXPECT_FALSE(TempTree::exists(dir_ + "/prefers-tabs.md"));
  EXPECT_EQ(TempTree::read(dir_ + "/MEMORY.md"), "# Memory\n\n");

  EXPECT_EQ(queue_->notes(),
            (std::vector<std::string>{
                "Saved memory \"prefers-tabs\": Indent with tabs, not spaces",
                "Deleted memory \"prefers-tabs\" \u2014 disregard its line still shown in the "
                "saved-memories index until next session."}));
}

TEST_F(MemoryToolsTest, RememberDerivesTheKeyFromTitleThenDescription) {
  auto remember = NewRememberTool(store_);
  ASSERT_FALSE(
      remember->Execute(ctx_, R"({"title":"Deploy Notes","description":"d","body":"b"})").Err);
  ASSERT_FALSE(
      remember->Execute(ctx_, R"({"description":"Staging host is s1","body":"b","type":"x"})")
          .Err);
  std::vector<Memory> got = store_.List();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "deploy-notes");
  EXPECT_EQ(got[0].Title, "Deploy Notes");
  EXPECT_EQ(got[1].Name, "staging-host-is-s1");
  EXPECT_EQ(got[1].Type, "project");
}

TEST_F(MemoryToolsTest, ToolFailuresAndNoQueue) {
  auto remember = NewRememberTool(store_);
  auto forget = NewForgetTool(store_);
  struct {
    std::shared_ptr<tool::Tool> t;
    std::string args, want;
  } cases[] = {
      {remember, R"({"description":"d"})", "description and body are required"},
      {remember, R"({"description":"","body":"b"})", "description and body are required"},
      {remember, R"({"description":"d","body":"b","name":"\u4f60"})", "memory needs a name"},
      {remember, R"({"description":"d","body":7})",
       "invalid arguments: json: cannot unmarshal number into field \"body\" of type string"},
      {forget, R"({})", "name is required"},
      {forget, R"({"name":"***"})", "memory needs a name"},
      {NewRememberTool(Store{}), R"({"description":"d","body":"b"})",
       "memory store unavailable (no user config dir)"},
      {NewForgetTool(Store{}), R"({"name":"x"})", "memory store unavailable (no user config dir)"},
  };
  for (const auto& c : cases) {
    tool::Result r = c.t->Execute(ctx_, c.args);
    EXPECT_EQ(r.Err.message(), c.want) << c.args;
    EXPECT_EQ(r.Output, "");
  }
  tool::Result bad = remember->Execute(ctx_, "{not json");
  EXPECT_TRUE(bad.Err.message().starts_with("invalid arguments: ")) << bad.Err.message();
  EXPECT_TRUE(queue_->notes().empty()) << "nothing is queued when a tool fails";

  // Without a queue in the context both tools still work.
  base::Context plain;
  EXPECT_FALSE(remember->Execute(plain, R"({"name":"n","description":"d","body":"b"})").Err);
  EXPECT_FALSE(forget->Execute(plain, R"({"name":"n"})").Err);
  EXPECT_TRUE(store_.List().empty());
}

TEST_F(MemoryToolsTest, SchemasAreValidJsonWithRequiredFields) {
  auto reg = tool::NewRegistry();
  reg->Add(NewRememberTool(store_));
  reg->Add(NewForgetTool(store_));
  auto schemas = reg->Schemas();
  ASSERT_EQ(schemas.size(), 2u);
  EXPECT_EQ(schemas[0].Name, "forget");
  EXPECT_NE(schemas[0].Parameters.find(R"("required":["name"])"), std::string::npos)
      << schemas[0].Parameters;
  EXPECT_NE(schemas[1].Parameters.find(R"("required":["body","description"])"),
            std::string::npos)
      << schemas[1].Parameters;
}

}  // namespace
}  // namespace tarnwick::memory
