/*
 * Computes line-based diffs of two texts and renders them as unified diffs. Build copies the texts
 * into a Change, marks input containing a NUL byte as binary, splits both sides into lines and
 * runs Myers. Myers's forward pass saves a Trace, which backtrack walks to produce the edit
 * script. Unified numbers that script, groups the changed lines into hunks with context, and
 * writes the headers and lines. When Myers exceeds kMaxEdits, Build falls back to ApproxTally's
 * order-blind counts and a placeholder diff. Scripts hold string_views into the input texts, so
 * those texts must outlive them.
 */
#include "diff/diff.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tarnwick::diff {

namespace {

/// An edit-script entry with its 1-based line numbers (0 on the side it does not touch).
struct LineRef {
  OpType typ;
  std::string_view line;
  int oldNo;
  int newNo;
};

/// A half-open range of positions in the list of line references.
struct Hunk {
  size_t start;
  size_t end;
};

/// Saved forward vectors of Myers. Iteration d only ever reads diagonals -(d-1)..d-1 of
/// the vector it started with, so only that slice is kept: the trace stays O(D^2)
/// integers instead of (D+1) copies of the whole vector.
class Trace {
 public:
  // Called at the start of iteration d, before that iteration overwrites v; for d = 0 the slice is
  // empty, and for d = 3 it keeps diagonals -2..2, five values.
  void save(const std::vector<int>& v, int offset, int d) {
    starts_.push_back(data_.size());
    for (int k = -(d - 1); k <= d - 1; ++k) data_.push_back(v[offset + k]);
  }
  /// V[k] as it stood at the start of iteration d (|k| < d).
  int at(int d, int k) const { return data_[starts_[d] + (k + d - 1)]; }

 private:
  std::vector<size_t> starts_;
  std::vector<int> data_;
};

void backtrack(const Trace& trace, int lastD, const std::vector<std::string_view>& a,
               const std::vector<std::string_view>& b, std::vector<Op>& script) {
  int x = static_cast<int>(a.size());
  int y = static_cast<int>(b.size());
  // Walks back from (n, m): each iteration d undoes one insertion or deletion, plus the run of
  // equal lines that followed it in the forward pass.
  for (int d = lastD; d > 0; --d) {
    int k = x - y;
    int prevK;
    if (k == -d) {
      prevK = k + 1;
    } else if (k == d) {
      prevK = k - 1;
    } else {
      // This repeats the forward pass's choice, using the vector saved at the start of iteration
      // d, that is, the values iteration d - 1 left: come down from k + 1 when that diagonal
      // reached further.
      prevK = trace.at(d, k - 1) < trace.at(d, k + 1) ? k + 1 : k - 1;
    }
    int prevX = trace.at(d, prevK);
    int prevY = prevX - prevK;
    // This is the run of equal lines between the end of the previous move and (x, y).
    while (x > prevX && y > prevY) {
      script.push_back({OpType::kEqual, a[x - 1]});
      --x;
      --y;
    }
    // An unchanged x means the move was downward, an insertion of b[y - 1]; otherwise it was
    // rightward, a deletion of a[x - 1].
    if (x == prevX) {
      script.push_back({OpType::kInsert, b[y - 1]});
    } else {
      script.push_back({OpType::kDelete, a[x - 1]});
    }
    x = prevX;
    y = prevY;
  }
  // Iteration 0 made no move, only the leading run of equal lines.
  while (x > 0 && y > 0) {
    script.push_back({OpType::kEqual, a[x - 1]});
    --x;
    --y;
  }
  // Entries were collected from the end, so reversing puts the script in text order.
  std::reverse(script.begin(), script.end());
}

std::vector<LineRef> number(const std::vector<Op>& script) {
  std::vector<LineRef> refs;
  refs.reserve(script.size());
  // Separate counters give the 1-based number on each side; the side an op does not touch gets 0.
  int o = 0;
  int n = 0;
  for (const Op& op : script) {
    switch (op.typ) {
      case OpType::kEqual:
        refs.push_back({op.typ, op.line, ++o, ++n});
        break;
      case OpType::kDelete:
        refs.push_back({op.typ, op.line, ++o, 0});
        break;
      case OpType::kInsert:
        refs.push_back({op.typ, op.line, 0, ++n});
        break;
    }
  }
  return refs;
}

/// Hunks around the changes; two changes with at most 2*context unchanged lines between
/// them share a hunk.
std::vector<Hunk> group(const std::vector<LineRef>& refs, int context) {
  std::vector<Hunk> hunks;
  const auto count = static_cast<std::ptrdiff_t>(refs.size());
  const std::ptrdiff_t c = context;
  bool open = false;
  std::ptrdiff_t start = 0;
  std::ptrdiff_t end = 0;
  for (std::ptrdiff_t q = 0; q < count; ++q) {
    if (refs[q].typ == OpType::kEqual) continue;
    if (!open) {
      open = true;
      // Context before the first change is clamped at the start of the list.
      start = std::max<std::ptrdiff_t>(q - c, 0);
    } else if (end < q - c) {
      hunks.push_back({static_cast<size_t>(start), static_cast<size_t>(end)});
      // No clamp is needed here, because q - c already exceeds end.
      start = q - c;
    }
    // Extends the hunk past this change, clamped at the end of the list.
    end = std::min(q + c + 1, count);
  }
  if (open) hunks.push_back({static_cast<size_t>(start), static_cast<size_t>(end)});
  return hunks;
}

void rangeSpec(std::string& out, int start, int count) {
  out += std::to_string(start);
  // A count of one is written bare: start 5 with count 1 gives "5", while start 5 with count 3
  // gives "5,3".
  if (count != 1) {
    out += ',';
    out += std::to_string(count);
  }
}

void writeHunkHeader(std::string& out, const std::vector<LineRef>& refs, const Hunk& h) {
  int oldStart = 0, oldCount = 0, newStart = 0, newCount = 0;
  for (size_t i = h.start; i < h.end; ++i) {
    // The start is the first nonzero number on each side; a side with no lines in the hunk keeps
    // start 0 and count 0, so inserting three lines into an empty file gives @@ -0,0 +1,3 @@.
    if (refs[i].oldNo != 0) {
      if (oldCount++ == 0) oldStart = refs[i].oldNo;
    }
    if (refs[i].newNo != 0) {
      if (newCount++ == 0) newStart = refs[i].newNo;
    }
  }
  out += "@@ -";
  rangeSpec(out, oldStart, oldCount);
  out += " +";
  rangeSpec(out, newStart, newCount);
  out += " @@\n";
}

constexpr std::string_view kNoNewline = "\\ No newline at end of file\n";

void writeLine(std::string& out, char prefix, std::string_view line) {
  out += prefix;
  out += line;
  out += '\n';
}

}  // namespace

Lines SplitLines(std::string_view text) {
  Lines out;
  if (text.empty()) return out;
  out.endsWithNewline = text.back() == '\n';
  if (out.endsWithNewline) text.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.lines.push_back(text.substr(pos));
      break;
    }
    out.lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

bool Myers(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
           std::vector<Op>& script) {
  script.clear();
  const int n = static_cast<int>(a.size());
  const int m = static_cast<int>(b.size());
  // Two empty inputs give an empty script at once.
  if (n == 0 && m == 0) return true;
  // Capping D at kMaxEdits bounds both time and trace size; if no path fits within the cap, false
  // is returned.
  const int maxD = std::min(n + m, kMaxEdits);
  const int offset = maxD + 1;  // one spare slot on each side keeps every index in range
  std::vector<int> v(2 * maxD + 3, 0);
  Trace trace;
  for (int d = 0; d <= maxD; ++d) {
    // Saved before the inner loop overwrites this iteration's diagonals, because backtrack needs
    // the earlier values.
    trace.save(v, offset, d);
    for (int k = -d; k <= d; k += 2) {
      int x;
      // Taking x from k + 1 is a downward move, an insertion; taking it from k - 1 plus one is a
      // rightward move, a deletion.
      if (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) {
        x = v[offset + k + 1];
      } else {
        x = v[offset + k - 1] + 1;
      }
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[offset + k] = x;
      // The first path that reaches both ends uses the fewest edits, d.
      if (x >= n && y >= m) {
        backtrack(trace, d, a, b, script);
        return true;
      }
    }
  }
  return false;
}

std::string Unified(std::string_view path, const std::vector<Op>& script, bool oldEndsWithNewline,
                    bool newEndsWithNewline, int context) {
  std::vector<LineRef> refs = number(script);
  std::vector<Hunk> hunks = group(refs, context);
  // With no changed line there is no hunk, and the diff is empty rather than just the file
  // headers.
  if (hunks.empty()) return {};
  int lastOld = 0;
  int lastNew = 0;
  // The highest number on each side marks that side's last line, after which the missing-newline
  // marker goes.
  for (const LineRef& r : refs) {
    lastOld = std::max(lastOld, r.oldNo);
    lastNew = std::max(lastNew, r.newNo);
  }
  std::string out;
  out += "--- a/";
  out += path;
  out += "\n+++ b/";
  out += path;
  out += '\n';
  for (const Hunk& h : hunks) {
    writeHunkHeader(out, refs, h);
    for (size_t i = h.start; i < h.end; ++i) {
      const LineRef& r = refs[i];
      switch (r.typ) {
        case OpType::kEqual:
          writeLine(out, ' ', r.line);
          break;
        case OpType::kDelete:
          writeLine(out, '-', r.line);
          // The marker follows only a deleted or inserted last line; an equal last line gets none.
          if (!oldEndsWithNewline && r.oldNo == lastOld) out += kNoNewline;
          break;
        case OpType::kInsert:
          writeLine(out, '+', r.line);
          if (!newEndsWithNewline && r.newNo == lastNew) out += kNoNewline;
          break;
      }
    }
  }
  return out;
}

Tally ApproxTally(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int64_t> counts;
  counts.reserve(a.size());
  // Counts each old line, then matches new lines against those counts regardless of order: for a =
  // [x, x, y] and b = [x, z], z counts as one addition, and the leftover x and y count as two
  // removals.
  for (std::string_view line : a) ++counts[line];
  Tally t;
  for (std::string_view line : b) {
    auto it = counts.find(line);
    if (it != counts.end() && it->second > 0) {
      --it->second;
    } else {
      ++t.added;
    }
  }
  for (const auto& [line, left] : counts) t.removed += left;
  return t;
}

Change Build(std::string_view path, std::string_view oldText, std::string_view newText,
             std::string_view kind) {
  Change c;
  c.Path = std::string(path);
  c.Kind = std::string(kind);
  c.OldText = std::string(oldText);
  c.NewText = std::string(newText);
  // A NUL byte on either side marks the change as binary; the counts stay 0 and no diff is
  // rendered.
  if (oldText.find('\0') != std::string_view::npos ||
      newText.find('\0') != std::string_view::npos) {
    c.Binary = true;
    return c;
  }
  // Identical texts return with zero counts and an empty diff.
  if (oldText == newText) return c;
  Lines before = SplitLines(oldText);
  Lines after = SplitLines(newText);
  std::vector<Op> script;
  // Here the counts come from the exact edit script; the order-blind tally is used only in the
  // fallback below.
  if (Myers(before.lines, after.lines, script)) {
    for (const Op& op : script) {
      if (op.typ == OpType::kDelete) ++c.Removed;
      if (op.typ == OpType::kInsert) ++c.Added;
    }
    c.Diff = Unified(path, script, before.endsWithNewline, after.endsWithNewline, kContextLines);
    return c;
  }
  Tally t = ApproxTally(before.lines, after.lines);
  c.Added = t.added;
  c.Removed = t.removed;
  // The placeholder carries the tallies, so the size of the change is still shown.
  c.Diff = "(diff omitted: change too large to render \xE2\x80\x94 +" + std::to_string(t.added) +
           " / -" + std::to_string(t.removed) + " lines)";
  return c;
}

}  // namespace tarnwick::diff
