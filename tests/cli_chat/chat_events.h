// A chat model on a fake clock fed with agent events, as the update loop feeds it: each
// event through ingestEvent, then the layout step.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/chat/model.h"
#include "cli/render/style.h"
#include "cli/render/theme.h"
#include "event/event.h"
#include "i18n/language.h"
#include "support/tui_fakes.h"
#include "tui/msg.h"

namespace tarnwick::cli::chattest {

inline event::Event textEvent(event::Kind kind, std::string text = {}) {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  return e;
}

inline event::Event toolEvent(event::Kind kind, std::string id, std::string output = {},
                              std::string name = "bash") {
  event::Event e;
  e.Kind = kind;
  e.Tool.ID = std::move(id);
  e.Tool.Name = std::move(name);
  e.Tool.Args = R"({"command":"make"})";
  e.Tool.Output = std::move(output);
  return e;
}

/// Fixture: colour off, English, an 80×24 terminal, time from a fake clock.
class ChatEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTheme();
    colorEnabled = false;
    i18n::setLanguage("en");
  }
  void TearDown() override { i18n::setLanguage("en"); }

  /// A fresh model in the given mode, sized width × 24, its start banner counted as drawn
  /// so that the transcript holds only what the events draw.
  chatTUI& start(bool native, int width = 80) {
    chatTUI::options o;
    o.nativeScrollback = native;
    o.clock = clock;
    model = std::make_unique<chatTUI>(std::move(o));
    model->started = true;
    model->Update(tui::Msg(tui::WindowSizeMsg{width, 24}));
    return *model;
  }
  void feed(const event::Event& e) {
    model->ingestEvent(e);
    model->layout();
  }
  void dispatch(const std::string& id, const std::string& name = "bash") {
    feed(toolEvent(event::Kind::kToolDispatch, id, {}, name));
  }
  void progress(const std::string& id, const std::string& chunk) {
    feed(toolEvent(event::Kind::kToolProgress, id, chunk));
  }
  void result(const std::string& id, const std::string& output, const std::string& name = "bash") {
    feed(toolEvent(event::Kind::kToolResult, id, output, name));
  }
  const std::string& slot(int i) const { return model->transcript.at(static_cast<size_t>(i)); }
  const std::string& last() const { return model->transcript.back(); }

  std::shared_ptr<tui::testing::FakeClock> clock = std::make_shared<tui::testing::FakeClock>();
  std::unique_ptr<chatTUI> model;
};

/// n numbered lines "<stem>1\n" ... "<stem>n\n".
inline std::string numberedLines(int n, const std::string& stem = "line") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += stem + std::to_string(i) + "\n";
  return s;
}

}  // namespace tarnwick::cli::chattest
