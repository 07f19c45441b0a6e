/*
 * Gives the evidence code one lower-casing entry point, delegating to base::ToLower.
 */
#include "evidence/lower.h"

#include "base/text.h"

namespace tarnwick::evidence {

std::string unicodeLower(std::string_view s) { return base::ToLower(s); }

}  // namespace tarnwick::evidence
