// The remember and forget tools: the model's way to save and delete durable facts in the
// project's memory store. Both tell the running conversation through the memory queue of
// the call context.
#pragma once

#include <memory>

#include "memory/store.h"
#include "tool/tool.h"

namespace tarnwick::memory {

std::shared_ptr<tool::Tool> NewRememberTool(Store store);
std::shared_ptr<tool::Tool> NewForgetTool(Store store);

}  // namespace tarnwick::memory
