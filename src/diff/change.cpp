/*
 * Serializes a Change to one JSON object, writing every field under its snake_case key in
 * declaration order, including empty strings and zero counts.
 */
#include "diff/change.h"

#include "base/json.h"

namespace tarnwick::diff {

std::string MarshalChange(const Change& c) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("path").String(c.Path);
  w.Key("kind").String(c.Kind);
  w.Key("old_text").String(c.OldText);
  w.Key("new_text").String(c.NewText);
  w.Key("added").Int(c.Added);
  w.Key("removed").Int(c.Removed);
  w.Key("diff").String(c.Diff);
  w.Key("binary").Bool(c.Binary);
  w.EndObject();
  return w.Take();
}

}  // namespace tarnwick::diff
