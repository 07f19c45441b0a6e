/*
 * Tracks the SGR attributes in force by folding the parameters of each SGR sequence into an
 * SgrState, and turns that state back into one sequence. Apply checks the text with IsSgr, drops
 * the leading "ESC [" and the final "m", and applyParams walks the ';'-separated parameters in
 * order. A later parameter therefore overrides an earlier one, and a 0 clears everything set
 * before it. Extended colours use up the parameters that follow them. Sequence writes flags,
 * underline, overline and the three colours in a fixed order, so equal states give equal texts.
 */
#include "style/sgr.h"

#include <charconv>
#include <vector>

#include "style/width.h"

namespace tarnwick::style {
namespace {

// Gives the number before any ':' sub-parameter, so "4:3" gives 4. An empty parameter gives 0,
// which makes "ESC[;1m" reset first. Anything that is not wholly digits, or that overflows an int,
// gives -1, and -1 matches no branch in applyParams.
int paramNumber(std::string_view p) {
  size_t colon = p.find(':');
  std::string_view head = p.substr(0, colon);
  int v = 0;
  if (head.empty()) return 0;
  auto [ptr, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (ec != std::errc() || ptr != head.data() + head.size()) return -1;
  return v;
}

// Reads an extended colour (38, 48, 58) starting at ps[i]: the colon form in one
// parameter, or the semicolon forms 5;n and 2;r;g;b. Returns the colour's parameter
// text and advances i past what it used; empty when malformed.
std::string extendedColor(const std::vector<std::string_view>& ps, size_t& i) {
  // The colon form ("38:2::1:2:3") is kept whole as one parameter and takes nothing from the
  // parameters that follow.
  if (ps[i].find(':') != std::string_view::npos) return std::string(ps[i]);
  // Kind 5 needs one more parameter (the index) and kind 2 needs three (r, g, b); any other kind
  // gives need 0 and counts as malformed. For {"38","5"} the check is 0+1+1 >= 2, so it is
  // malformed.
  int kind = i + 1 < ps.size() ? paramNumber(ps[i + 1]) : -1;
  size_t need = kind == 5 ? 1 : kind == 2 ? 3 : 0;
  if (need == 0 || i + 1 + need >= ps.size()) {
    // The caller stores the empty result, which clears that colour. Because i now points at the
    // last parameter, the loop's ++i ends the walk.
    i = ps.size() - 1;  // malformed: the rest of the sequence is taken as its colour
    return "";
  }
  std::string out(ps[i]);
  // Joins ps[i] through ps[i+need+1]: {"48","2","1","2","3"} gives "48;2;1;2;3", and i moves to
  // "3".
  for (size_t k = 1; k <= need + 1; ++k) {
    out += ';';
    out.append(ps[i + k]);
  }
  i += need + 1;
  return out;
}

}  // namespace

void SgrState::Apply(std::string_view sgr) {
  if (!IsSgr(sgr)) return;
  applyParams(sgr.substr(2, sgr.size() - 3));
}

void SgrState::applyParams(std::string_view params) {
  std::vector<std::string_view> ps = Split(params, ';');
  for (size_t i = 0; i < ps.size(); ++i) {
    int n = paramNumber(ps[i]);
    // An empty parameter also lands here, because paramNumber gives 0 for it.
    if (n == 0) {
      Reset();
    } else if (n == 4) {
      // The text is kept so that a style such as "4:3" survives in Sequence; "4:0" is the colon
      // form of underline off. flags_[4] is never set, because 4 is caught before the 1..9 branch.
      underline_ = std::string(ps[i]);
      if (underline_ == "4:0") underline_.clear();
    } else if (n >= 1 && n <= 9) {
      flags_[n] = true;
    } else if (n == 21) {
      underline_ = "4:2";  // double underline on most terminals
    } else if (n == 22) {
      flags_[1] = flags_[2] = false;
    } else if (n == 23) {
      flags_[3] = false;
    } else if (n == 24) {
      underline_.clear();
    } else if (n == 25) {
      flags_[5] = flags_[6] = false;
    } else if (n >= 27 && n <= 29) {
      flags_[n - 20] = false;
    } else if ((n >= 30 && n <= 37) || (n >= 90 && n <= 97)) {
      fg_ = std::string(ps[i]);
    } else if ((n >= 40 && n <= 47) || (n >= 100 && n <= 107)) {
      bg_ = std::string(ps[i]);
    } else if (n == 38) {
      fg_ = extendedColor(ps, i);
    } else if (n == 48) {
      bg_ = extendedColor(ps, i);
    } else if (n == 58) {
      ul_ = extendedColor(ps, i);
    } else if (n == 39) {
      fg_.clear();
    } else if (n == 49) {
      bg_.clear();
    } else if (n == 59) {
      ul_.clear();
    } else if (n == 53) {
      overline_ = true;
    } else if (n == 55) {
      overline_ = false;
    }
  }
}

bool SgrState::Empty() const { return Sequence().empty(); }

std::string SgrState::Sequence() const {
  std::string params;
  auto add = [&](std::string_view p) {
    if (p.empty()) return;
    if (!params.empty()) params += ';';
    params.append(p);
  };
  // Flag 4 is skipped because underline_ carries the underline with its style.
  for (int f = 1; f <= 9; ++f) {
    if (f != 4 && flags_[f]) add(std::to_string(f));
  }
  add(underline_);
  if (overline_) add("53");
  add(fg_);
  add(bg_);
  add(ul_);
  if (params.empty()) return "";
  return "\x1b[" + params + "m";
}

}  // namespace tarnwick::style
