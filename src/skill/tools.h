// The model's ways into skills: run_skill, read_skill, the dedicated sub-agent tools
// (explore, research, review, security_review) and install_skill, plus the renderings of a
// skill that the model reads. Running a sub-agent is not done here: the tools hand the
// skill and the task to a runner that the composition root supplies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "event/event.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace tarnwick::skill {

/// References of recorded sub-agent runs, trimmed by the tools.
struct SubagentRunOptions {
  std::string ContinueFrom;  // resume that run in place
  std::string ForkFrom;      // copy that run's transcript first
};

/// Runs skill as a sub-agent on task; its text and error reach the model unchanged.
using SubagentRunner =
    std::function<tool::Result(const base::Context& ctx, const Skill& skill, std::string_view task,
                               const SubagentRunOptions& opts)>;
/// The model and effort a skill runs on, or none.
using ProfileResolver = std::function<std::shared_ptr<const event::Profile>(const Skill& skill)>;
/// Called after install_skill wrote a skill.
using InstalledHook =
    std::function<void(std::string_view name, std::string_view path, std::string_view scope)>;

std::shared_ptr<tool::Tool> NewRunSkillTool(std::shared_ptr<Store> store, SubagentRunner runner,
                                            ProfileResolver profile);
std::shared_ptr<tool::Tool> NewReadSkillTool(std::shared_ptr<Store> store);
std::shared_ptr<tool::Tool> NewInstallSkillTool(std::shared_ptr<Store> store,
                                                InstalledHook onInstalled = nullptr);
/// explore, research, review and security_review, each only when store.Read finds its
/// skill now; the first resolver (if any) picks profiles.
std::vector<std::shared_ptr<tool::Tool>> BuiltinSubagentTools(
    std::shared_ptr<Store> store, SubagentRunner runner,
    std::vector<ProfileResolver> profiles = {});

/// The text the model reads for a skill: heading, description, origin, body, arguments.
std::string Render(const Skill& skill, std::string_view args);
/// Render wrapped in a <skill-pin name="..."> element: what inline skills return.
std::string renderInline(std::string_view args, const Skill& skill);

/// The bare identifier in a name the model wrote: bracketed tags dropped, the first word
/// that begins with an ASCII letter or digit; empty when there is none.
std::string cleanSkillName(std::string_view name);
/// The visible names joined with ", ", or "(none — no skills defined)".
std::string availableNames(const Store& store);
/// The resolver's profile, else the skill's own model and effort, else none.
std::shared_ptr<const event::Profile> profileForSkill(const Skill& skill,
                                                      const ProfileResolver& resolver);

/// The fields install_skill writes.
struct SkillFile {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string RunAs;
  std::string Model;
  std::string Effort;
  std::vector<std::string> AllowedTools;
};
/// The SKILL.md text install_skill writes.
std::string renderSkillFile(const SkillFile& f);

}  // namespace tarnwick::skill
