// The Chinese edition of the catalogue: the same fields with the same verbs in the same
// order; key names, commands and key caps stay as in English.
#include "i18n/messages.h"

namespace tarnwick::i18n {
namespace {

// The command-line help: the same 26 lines, commands and options as the English one.
constexpr std::string_view kChineseUsageBody = R"(tarnwick — 配置与插件驱动的多模型 coding agent

用法：
  tarnwick chat [--model NAME] [-c|--continue] [--resume]   交互式会话（多轮；-c 继续最近一次，--resume 选择会话）
  tarnwick run  [--model NAME] [--max-steps N] [-c|--continue] [--resume PATH] <task>   执行单个任务后退出
  tarnwick serve [--model NAME] [--addr HOST:PORT]      通过 HTTP+SSE 提供会话（浏览器客户端位于 /）
  tarnwick acp [--model NAME]                           通过标准输入输出提供 Agent Client Protocol（也可用 tarnwick --acp）
  tarnwick setup [path]                                 交互式配置向导；写入 tarnwick.toml（及 .env）
  tarnwick config auto-plan [off|on]                    配置自动计划模式
  tarnwick mcp <add|remove|list>                        管理 tarnwick.toml 中的 MCP 服务器
  tarnwick doctor [--json]                              输出已隐去敏感信息的本地诊断
  tarnwick bot start|doctor|weixin-login                多渠道 IM 机器人网关
  tarnwick version
  tarnwick help

示例：
  tarnwick chat
  tarnwick chat --continue
  tarnwick run "实现 main.cpp 中的 TODO 注释"
  tarnwick run --model zelk "为这个函数补充单元测试"
  echo "解释这段代码" | tarnwick run

配置：
  解析顺序：命令行参数 > ./tarnwick.toml > ~/.config/tarnwick/config.toml > 内置默认值
  密钥通过 api_key_env 从环境变量读取（例如 KORVATH_API_KEY）。
  运行 'tarnwick setup' 生成配置；详见 README.md。
)";

// Designated initializers have to follow the declaration order of Messages, so a field added there
// must be placed at the matching spot here; any field left out gets its default. Because the table
// is constexpr, it is built entirely at compile time. Placeholders must match the English entries
// in count and kind, since the same arguments fill both. For example, ChatStatusRetryingFmt takes
// a name and two numbers, so 2 and 3 print as (2/3). ToolApprovalPromptFmt takes four strings, and
// ToolApprovalChoices and BashPrefixChoices take two %s each.
constexpr Messages kChinese{
    // Welcome screen and getting started
    .Subtitle = "配置与插件驱动的 coding agent",
    .WelcomeTitleFmt = "欢迎使用 %s",
    .NoConfigYet = "尚未找到配置 — 现在来设置吧。",
    .StartingChatFmt = "正在启动 %s…",
    .SetKeyHint = "设置好 API key 后，运行 `tarnwick chat`。",
    .ConfigLabel = "配置",
    .ModelsLabel = "模型",
    .ConfigNotFound = "未找到 — 使用内置默认值",
    .ConfigErrorFmt = "%s — 错误：%v",
    .NoKey = "无密钥",
    .Ready = "就绪",
    .GetStarted = "开始使用",
    .StepScaffold = "生成 tarnwick.toml",
    .StepSetKey = "设置 API key",
    .InitHint =
        "项目记忆（AGENTS.md）在会话中生成：运行 `tarnwick chat`，然后输入 `/init` — "
        "模型会分析代码库并写入该文件。配置请使用 `tarnwick setup`。",
    .StepSetKeyHint = "运行 `tarnwick setup`，或 export KORVATH_API_KEY=…",
    .StepChatDesc = "交互式会话",
    .StepRunDesc = "一次性任务",
    .HelpFooter = "tarnwick help · 全部命令",
    // Chat basics and resuming a session
    .ChatTip = "上下文会在多轮对话间保留。输入 'exit' 或按 Ctrl-D 退出。",
    .TurnCancelled = "已取消 — 回到提示符",
    .NoSessionToResume = "没有可恢复的已保存会话 — 用 `tarnwick chat` 开始新会话",
    .ResumeRequiresTTY = "--resume 需要交互式终端；要继续最近的会话，请使用 --continue",
    .PickSessionLabel = "恢复哪个会话？",
    .ResumeListHeader = "会话（/resume <n> 切换）",
    .ResumeBusy = "请先完成或取消当前轮次，再恢复会话",
    .ResumeBadIndexFmt = "请选择会话 1–%d（运行 /resume 查看列表）",
    .ResumeAlreadyActive = "已在该会话中",
    .ResumedTitle = "已恢复会话",
    .ResumePickTitle = "恢复已保存的会话",
    .ResumePickHint = "↑/↓ 移动 · Enter 恢复 · Esc 取消",
    // Status row and thinking
    .ChatThinking = "思考中…",
    .ChatThoughtForFmt = "思考了 %d 秒",
    .ChatStatusThinkingFmt = "%s 思考中… (%d 秒 · Esc 取消)",
    .ChatToolWorkingFmt = "%s 运行中 · %d 秒",
    .ChatStatusRetryingFmt = "%s 正在重试 (%d/%d)… (Esc 取消)",
    .ChatStatusIdle = "就绪",
    .ChatStatusYoloIdle = "已跳过工具批准",
    .YoloOnNotice = "YOLO 已开启 — 需要批准的工具调用将直接运行（Ctrl+Y 切回）",
    .ChatStatusCycleHint = "shift+tab 切换计划 · ctrl+y yolo",
    .ChatStatusCacheNowFmt = "本次命中 %s",
    .ChatStatusCacheAvgFmt = "平均 %s",
    .ChatStatusPlanApproval = "Enter/y 批准并执行 · n/Esc 继续规划 · PgUp/PgDn/Ctrl+Home/End 滚动",
    .PlanApprovalPrompt = "计划已生成（见上方）— Enter/y 批准执行,n/Esc 继续规划",
    .ChatStatusToolApproval =
        "1 本次允许 · 2 本会话允许此范围 · 提供时 3/4 为前缀或保存 · n/Esc 拒绝 · Ctrl-C 取消本轮",
    // Tool approval
    .ToolApprovalPromptFmt = "需要权限\n\n将调用工具 %s%s。\n%s\n%s",
    .ToolApprovalChoices =
        "1. 本次允许\n2. 本会话允许 %s\n3. 总是允许 %s（保存到配置）\n4. 拒绝\n选择 "
        "[1/2/3/4]（兼容 y/a/p/n）",
    .BashPrefixChoices =
        "1. 本次允许\n2. 本会话允许 %s\n3. 总是允许 %s（保存到配置）\n4. 拒绝\n选择 "
        "[1/2/3/4]（兼容 y/a/p/n）",
    .ToolApprovalSourceFmt = "来源: %s",
    .ToolApprovalBuiltIn = "内置工具",
    .ToolApprovalImageUse = "将读取提供的图片用于图像理解。",
    .PermissionSavedFmt = "权限已保存到 %s：%s",
    .PermissionAlreadyAllowedFmt = "%s 中已包含该权限：%s",
    .PermissionSaveFailedFmt = "为 %s 保存权限失败：%v",
    .PermissionSavedUntrustedFmt = "权限已保存到 %s：%s —— 信任此项目后生效（/hooks trust）",
    .DiffFoldedFmt = "… 还有 %d 行",
    .ApprovalBlankLinesFmt = "… %d 个空行",
    .ApprovalFoldOneLineFmt = "… 另有 %d 行 — 向上滚动查看完整调用",
    .ApprovalFoldLinesFmt = "… 另有 %d 行 — 向上滚动查看完整调用",
    .ApprovalWholeCallHeadingFmt = "  ⏸ 待批准的 %s 调用，完整内容：",
    .ApprovalWholeCallCutFmt = "… 另有 %d 行未显示",
    .ChooserMoreAboveFmt = "  ↑ 上方还有 %d 项",
    .ChooserMoreBelowFmt = "  ↓ 下方还有 %d 项",
    .ReplayCutFmt = "  … 此消息另有 %d 行未显示",
    // Questions to the user
    .AskTypeSomething = "输入其他内容",
    .AskTypingHint = "在下方输入，Enter 确认",
    .AskChatInstead = "都不是 — 直接聊天",
    .ChatStatusQuestion = "↑/↓ 选 · 数字快选 · 空格多选 · Enter 确认 · ←/→ 切换问题 · Esc 取消",
    .StatusResumePicker = "↑/↓ 移动 · Enter 恢复 · Esc 取消",
    .AskSubmitTitle = "提交回答",
    .AskUnanswered = "（未回答）",
    .AskSubmitHint = "Enter 提交 · ← 返回修改",
    // Output styles, themes and languages
    .OutputStyleNone = "没有可用的输出风格",
    .OutputStyleHeader = "输出风格：",
    .OutputStyleHint = "在 tarnwick.toml 中设置 agent.output_style 即可应用（下次会话生效）",
    .ThemeHeader = "主题：",
    .ThemeHint = "用 /theme <auto|light|dark|style> 切换",
    .ThemeChangedFmt = "主题已切换为 %s / %s",
    .ThemeUnknownFmt = "未知主题 %q",
    .LanguageHeader = "语言：",
    .LanguageHint = "用 /language <auto|en|zh> 切换",
    .LanguageChangedFmt = "语言已设为 %s（实际：%s）",
    // Compaction and slash-command results
    .CompactionWorking = "正在压缩对话…",
    .CompactionTitle = "上下文已压缩",
    .CompactionUnit = "条消息",
    .CompactionAuto = "自动",
    .CompactionManual = "手动",
    .SlashCompactDone = "会话已压缩 — 较早的中间部分已替换为摘要，最近的轮次保留不变",
    .SlashCompactFailed = "压缩失败",
    .SlashNewDone = "已开始新会话 — 之前的记录已保存",
    .SlashNewFailed = "无法开始新会话",
    .SlashClearPrompt = "清除当前上下文且不保存？",
    .SlashClearDone = "当前上下文已清除",
    .SlashClearFailed = "无法清除当前上下文",
    .SlashTodoCleared = "任务列表已关闭",
    .SlashUnavailable = "此版本不支持该命令",
    .SlashUnknown = "未知命令",
    .SlashHelp =
        "命令：/compact · /new · /clear · /resume · /rewind · /tree · /branch · /switch · /todo · "
        "/verbose · /model（切换模型）· /effort · /theme · /language · /mcp · /skills · /hooks · "
        "/paste-image · /memory · /goal · /remember · /quit · /help · 以及技能（/init、/explore "
        "等）",
    .SlashPromptEmpty = "该 MCP 提示没有返回可发送的内容",
    .SlashMCPNone = "未配置 MCP 服务器 — 请在 tarnwick.toml 中添加 [[plugins]] 条目",
    .CtrlCQuitHint = "再按一次 Ctrl+C 退出",
    // Completion popup and shell lines
    .CompHintSlash = "↑/↓ 移动 · Tab/Enter 选择 · Esc 关闭",
    .CompHintFile = "↑/↓ 移动 · Tab/Enter 打开文件夹或选择文件 · Esc 关闭",
    .ShellExecEmpty = "用法：!<命令>（例如 !ls -la）",
    .ShellExecFailedFmt = "shell 命令失败：%v",
    .ShellExecTimeoutFmt = "shell 命令超时（> %s）",
    .ShellModeHint = "Enter 执行 Shell · Esc 取消 · 点击输出展开",
    // Slash-command descriptions
    .CmdNew = "开始新会话；保存记录",
    .CmdClear = "丢弃当前上下文",
    .CmdCompact = "压缩上下文",
    .CmdRewind = "回退到较早的轮次",
    .CmdTree = "显示对话分支",
    .CmdBranch = "创建对话分支",
    .CmdSwitchBranch = "切换对话分支",
    .CmdResume = "恢复已保存的会话",
    .CmdModel = "切换模型",
    .CmdMemory = "显示记忆文件",
    .CmdGoal = "设置或清除当前目标",
    .CmdRemember = "保存一条记忆",
    .CmdForget = "删除已保存的记忆",
    .CmdMcp = "MCP 服务器",
    .CmdHooks = "管理钩子",
    .CmdPasteImage = "粘贴剪贴板中的图片",
    .CmdOutputStyle = "列出输出风格",
    .CmdTheme = "切换 CLI 主题",
    .CmdLanguage = "切换 CLI 语言",
    .CmdSkill = "管理技能",
    .CmdVerbose = "显示或隐藏思考内容",
    .CmdSandbox = "显示沙箱状态",
    .CmdEffort = "设置推理强度",
    .CmdAutoPlan = "配置自动计划模式",
    .CmdHelp = "列出命令",
    .CmdTodo = "关闭任务列表",
    .CmdQuit = "退出会话",
    // Slash-command argument descriptions
    .ArgSkillList = "列出技能",
    .ArgSkillShow = "显示技能正文",
    .ArgSkillNew = "创建新技能模板",
    .ArgSkillPaths = "显示技能搜索路径",
    .ArgMcpAdd = "连接服务器",
    .ArgMcpRemove = "断开服务器",
    .ArgMcpList = "显示已配置的服务器",
    .ArgMcpConnected = "已连接",
    .ArgHooksList = "列出生效的钩子",
    .ArgHooksTrust = "信任本项目的钩子",
    .ArgModelCurrent = "当前",
    .ArgEffortAuto = "使用模型默认值",
    .ArgEffortLow = "较轻的推理",
    .ArgEffortMedium = "均衡的推理",
    .ArgEffortHigh = "更深入的推理",
    .ArgEffortXHigh = "非常深入的推理",
    .ArgEffortMax = "最大程度的推理",
    .ArgThemeCurrent = "当前",
    .ArgLanguageAuto = "根据 TARNWICK_LANG / 系统区域设置自动检测",
    .ArgLanguageEn = "English",
    .ArgLanguageZh = "中文",
    // List headers and empty lists
    .ListModelsHeaderFmt = "模型（当前：%s）",
    .ListModelsHint = "用模型切换器切换，或输入 /model <provider/model>",
    .ListMemoryHeader = "记忆文件",
    .ListMemoryNone = "记忆：无 — 用“/remember <note>”添加，或运行 /init 生成 AGENTS.md",
    .ListSkillsHeaderFmt = "技能（%d）",
    .ListSkillsNone = "技能：尚未定义 — 可调用内置技能（如 /init），或用 install_skill 编写一个",
    .ListHooksHeaderFmt = "钩子（%d 个生效）",
    .ListHooksNone =
        "钩子：无生效项 — 在 .tarnwick/settings.json（项目级，需先信任）或 "
        "~/.tarnwick/settings.json（全局）中配置",
    .ListMcpHeader = "MCP 服务器",
    .ListMcpNone =
        "MCP：没有已连接的服务器 — 在 tarnwick.toml（[[plugins]]）或项目的 .mcp.json 中添加",
    // Memory
    .MemoryNone = "记忆：无 — 用“/remember <note>”添加，或在项目根目录创建 tarnwick.md",
    .MemoryLoaded = "已加载记忆：",
    .MemorySavedHeader = "  已保存的记忆（用“/forget <name>”删除）：",
    .MemoryStoredUnderFmt = "  存储于 %s",
    .MemoryEditHint = "可编辑文档文件或使用“/remember <note>”；文档修改在下次会话生效",
    .ForgetUsage = "用法：/forget <name> — <name> 即 /memory 中“已保存的记忆”下显示的标识",
    .ForgetDoneFmt = "已删除记忆：%s",
    .QuickRememberEmpty = "没有要记住的内容",
    .QuickRememberDoneFmt = "已记住 → %s",
    // Goal
    .GoalEmpty = "目标：无 — 用 /goal <objective> 设置",
    .GoalCurrentFmt = "目标：%s",
    .GoalSetFmt = "目标已设置 → %s",
    .GoalCleared = "目标已清除",
    // Model switching
    .ModelSwitchUnavailable = "本会话不支持切换模型",
    .ModelSwitchBusy = "请先完成或取消当前轮次，再切换模型",
    .ModelAlreadyOnFmt = "已在使用 %s",
    .ModelSwitchingFmt = "正在切换到 %s…",
    .ModelSwitchedFmt = "已切换到 %s（对话已延续；提示缓存将重置）",
    .ModelListHeader = "模型（/model <provider/model> 切换）",
    // Rewind
    .RewindNone = "暂无可回退的内容",
    .RewindCodeConversation = "代码 + 对话",
    .RewindConversationOnly = "仅对话",
    .RewindCodeOnly = "仅代码",
    .RewindFork = "分叉（新分支，保留代码）",
    .RewindSummarizeFrom = "从此处开始总结",
    .RewindSummarizeUpto = "总结到此处为止",
    .RewindPickTitle = "⟲ 回退 — 选择轮次",
    .RewindPickHint = "↑/↓ 移动 · Enter 选择 · Esc 关闭",
    .RewindRestoreTitleFmt = "⟲ 恢复到第 %d 轮 ",
    .RewindApplyHint = "↑/↓ · Enter 应用 · Esc 返回",
    .RewindEmpty = "（空）",
    // Skill picker
    .SkillPickerTitle = "技能",
    .SkillPickerAvailableFmt = "%d 个可用",
    .SkillPickerMatchingFmt = "%d 个匹配 · 共 %d 个",
    .SkillPickerHint =
        "↑↓ 移动 · Space 开关 · Enter 保存 · / 搜索 · s 来源 · r 重新扫描 · Esc 取消",
    .SkillPickerDetailHint = "↑↓ 移动 · Enter 选择 · Space 开关 · Esc 返回",
    .SkillPickerSearchEmpty = "没有与搜索匹配的技能",
    .SkillPickerSearchPrompt = "搜索：",
    .SkillPickerSearchPlaceholder = "搜索技能…",
    .SkillPickerSourceTitle = "来源",
    .SkillPickerSourceActiveFmt = "%d 个启用",
    .SkillPickerSourceHint = "↑↓ 移动 · Enter 查看技能 · d 诊断 · s skills · r 重新扫描 · Esc 关闭",
    .SkillPickerDiagHidden = "d 显示诊断",
    .SkillPickerDiagShown = "d 隐藏诊断",
    .SkillPickerBuiltinSource = "内置",
    .SkillPickerRescanned = "已重新扫描技能",
    .SkillPickerNoDescription = "（无描述）",
    .SkillPickerScopeProject = "项目",
    .SkillPickerScopeCustom = "自定义",
    .SkillPickerScopeGlobal = "全局",
    .SkillPickerScopeBuiltin = "内置",
    .SkillPickerSubagent = "子代理",
    .SkillPickerAvailableLabel = "开",
    .SkillPickerDisabledLabel = "关",
    .SkillPickerNoChanges = "技能对话框已关闭：无更改",
    .SkillPickerSourceSkillsHint = "↑↓ 移动 · Space 开关 · Enter 详情 · Esc 返回来源",
    .SkillPickerSourceSkillsEmpty = "此来源中没有技能",
    .SkillPickerActionToggle = "切换启用状态",
    .SkillPickerActionDelete = "删除技能",
    .SkillPickerDeleteTitleFmt = "删除技能 /%s？",
    .SkillPickerDeleteConfirm = "删除",
    .SkillPickerDeleteCancel = "取消",
    .SkillPickerDeleteHint = "Enter 确认 · y 删除 · n/Esc 取消",
    .SkillPickerDeletedFmt = "已删除技能 %s",
    .SkillPickerMoreAboveFmt = "↑ 上方还有 %d 项",
    .SkillPickerMoreBelowFmt = "↓ 下方还有 %d 项",
    .SkillPickerTokenFmt = "约 %d token",
    .SkillPickerDetailMetaFmt = "范围：%s  运行方式：%s",
    .SkillPickerSkillsUnit = "个技能",
    .SkillPickerLinesUnit = "行",
    .SkillPickerStatusLabel = "技能选择器",
    .SkillPickerStatusOK = "正常",
    .SkillPickerStatusMissing = "缺失",
    .SkillPickerStatusNotDir = "不是目录",
    .SkillPickerStatusUnreadable = "不可读",
    // Setup wizard
    .SelectProvidersLabel = "选择要启用的服务商",
    .EnterAPIKeysHeader = "输入 API key（按 Enter 跳过，稍后再设置）：",
    .MissingKeyIntro = "tarnwick.toml 已就绪 — 只差一个 API key。",
    .WroteFileFmt = "已写入 %s",
    .SetupComplete = "设置完成。",
    .SetupCancelled = "设置已取消。",
    .TryHintFmt = "试试：%s",
    .NextHint =
        "下一步：设置 API key（运行 `tarnwick setup` 或 export KORVATH_API_KEY=...），然后运行 "
        "`tarnwick run \"你的任务\"`。",
    .ConfirmReconfigureFmt = "%s 已存在。要重新配置并覆盖吗？",
    .KeepingExisting = "保留现有配置。",
    .NotOverwritingFmt = "%s 已存在；不会覆盖",
    .FetchingModelsFmt = "正在获取 %s 的模型…",
    .FetchModelsSuccessFmt = "已获取 %d 个模型（%s）",
    .FetchModelsFailedFmt = "获取 %s 的模型失败：%v",
    .FetchModelsUsingPresetsFmt = "%s 无法在线获取模型，改用预设模型列表",
    .FamilyKeyPromptFmt = "输入你的 %s API key 以列出可用模型（按 Enter 跳过）：",
    .SelectModelsLabel = "选择 %s 要启用的模型",
    .NoModelsAvailableFmt = "%s：没有可用的模型，已跳过",
    .CustomFetchEmpty = "/models 返回了空列表 — 改为手动输入",
    .AnthropicFetchEmpty =
        "/models 返回了空列表 — Anthropic 兼容的服务商通常不提供该列表，改为手动输入",
    .SkipStaleCustomEntryFmt =
        "跳过 tarnwick.toml 中过时的 %q 条目（指向 %s）— 请将它从 [[providers]] 中删除",
    .APIKeyAlreadySetFmt = "将 %s 的现有值保存到 %s",
    .EnvFallbackWarning = "警告：没有用户配置目录；API key 将写入工作目录中的 ./.env — 请勿将其纳入版本控制",
    .APIKeyResetPromptFmt = "重新输入 %s？",
    .CustomProviderLabel = "自定义模型",
    .CustomProviderDesc = "添加第三方 OpenAI 兼容模型",
    .CustomAddMethodLabel = "添加第三方 OpenAI 兼容模型 - 选择添加方式",
    .CustomMethodManual = "手动输入模型名称",
    .CustomMethodURL = "从 URL 获取模型",
    .CustomPromptModel = "输入模型名称",
    .CustomPromptBaseURL = "输入 Base URL",
    .CustomPromptKeyEnv = "输入 API Key 的环境变量名",
    .CustomPromptAPIKey = "输入 API Key",
    .CustomAddedFmt = "已添加自定义模型：%s",
    .AnthropicProviderLabel = "自定义模型 2",
    .AnthropicProviderDesc = "添加第三方 Anthropic 兼容模型",
    .AnthropicAddMethodLabel = "添加第三方 Anthropic 兼容模型 - 选择添加方式",
    .AnthropicMethodManual = "手动输入模型名称",
    .AnthropicMethodURL = "从 URL 获取模型",
    .AnthropicPromptModel = "输入模型名称",
    .AnthropicPromptBaseURL = "输入 Base URL",
    .AnthropicPromptKeyEnv = "输入 API Key 的环境变量名",
    .AnthropicPromptAPIKey = "输入 API Key",
    .AnthropicAddedFmt = "已添加 Anthropic 兼容模型：%s",
    .AnthropicFetchingModelsFmt = "正在获取 %s 的模型…",
    .AnthropicFetchModelsSuccessFmt = "已获取 %d 个模型（%s）",
    .AnthropicFetchModelsFailedFmt = "获取 %s 的模型失败：%v",
    .AnthropicSelectModelsLabel = "选择 %s 要启用的模型",
    // Command line
    .UnknownCommandFmt = "未知命令 %q",
    .UsageRunHint = "用法：tarnwick run [--model NAME] <task>",
    .ErrorPrefix = "错误：",
    .ReconfigureOnUnknownModel = "已配置的模型不再可用 — 重新运行设置。",
    .WriteConfigErr = "写入配置：",
    .WriteEnvErr = "写入 .env：",
    // Provider errors
    .ProviderErrBadRequest =
        "请求格式错误 (HTTP 400)：请求体被拒绝。这很可能是程序缺陷 — 如果持续出现，请反馈。",
    .ProviderErrAuth =
        "认证失败 (HTTP 401)：API key 缺失、错误或已过期。请检查 .env 中的密钥，或运行 `tarnwick "
        "setup`。",
    .ProviderErrInsufficientBalance = "余额不足 (HTTP 402)：账户额度已用完。请充值后重试。",
    .ProviderErrUnprocessable =
        "参数无效 (HTTP 422)：某个请求参数被拒绝。这很可能是程序缺陷 — 如果持续出现，请反馈。",
    .ProviderErrRateLimited =
        "已达速率限制 (HTTP 429)：请求过多（TPM/RPM）。已退避重试 — 请放慢速度或稍后再试。",
    .ProviderErrServer =
        "服务器错误 (HTTP 500)：服务商内部故障。已退避重试；如果仍然失败，请稍后再试。",
    .ProviderErrServerBusy = "服务器繁忙 (HTTP 503)：服务商负载过高。已退避重试；请稍后再试。",
    // Selection lists
    .SelectOneHint = "(↑/↓ · Enter · q 取消；/ 搜索)",
    .SelectManyHint = "(↑/↓ · Space · Enter · q；/ 搜索)",
    .SelectMoreAboveFmt = "  ↑ 上方还有 %d 项",
    .SelectMoreBelowFmt = "  ↓ 下方还有 %d 项",
    .SelectSearchHint = "/ 搜索 · 输入以筛选 · Esc 取消搜索",
    // Provider switching
    .CmdProvider = "切换服务商",
    .ProviderListHeader = "服务商（/provider <name> 切换）",
    .ProviderAlreadyOnFmt = "已在使用服务商 %s",
    .ProviderUnknownFmt = "未知服务商 %q",
    .ProviderPickLabel = "从 %s 中选择模型",
    .ProviderNoModelsFmt = "服务商 %s 没有已配置的模型",
    // Usage text
    .UsageBody = kChineseUsageBody,
};

}  // namespace

// Returns the one table held in this file's anonymous namespace. The object has static storage
// and, being constexpr, is constant-initialized before any dynamic initialization runs. So every
// caller gets the same fully built catalogue, including one running inside another file's static
// initializer, and the returned reference never dangles.
const Messages& Chinese() { return kChinese; }

}  // namespace tarnwick::i18n
