#include "json/json_speller.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "json/json_write.h"

namespace zelto {

void JsonSpeller::begin_value() {
  if (open.empty() || open.back().is_object) return;
  Level& array = open.back();
  if (!array.empty) sink().push_back(',');
  array.empty = false;
}

namespace {

// Puts `members` in byte order of their names (as the map orders them:
// std::string compares its bytes as unsigned char) and keeps only the last
// of each repeated name. The stable sort keeps a repeated name's members in
// the order read, so the last of them is the one read last.
void sort_and_drop_repeated(std::vector<JsonSpeller::Member>& members) {
  using Member = JsonSpeller::Member;
  std::stable_sort(
      members.begin(), members.end(),
      [](const Member& a, const Member& b) { return a.name < b.name; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) {
      continue;
    }
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

// An object's members are sorted and rid of repeats whenever their count
// has doubled since the last time, from this many on: a name repeated a
// million times holds one member, not a million, as the map would, at a
// cost of O(n log n) in all.
constexpr std::size_t FIRST_TIDY = 64;

}  // namespace

void JsonSpeller::end_value() {
  if (open.empty()) {
    ended = true;
    return;
  }
  Level& level = open.back();
  if (!level.is_object) return;
  level.members.push_back({std::move(level.name), std::move(level.text)});
  level.name = {};
  level.text = {};
  if (level.members.size() >= std::max(FIRST_TIDY, 2 * level.tidy)) {
    sort_and_drop_repeated(level.members);
    level.tidy = level.members.size();
  }
}

void JsonSpeller::scalar(const Json& value) {
  if (open.empty() && value.is_string()) {
    // A value that is one long string is written in one go, without the
    // copies of a text grown by doubling.
    text.reserve(value.get_ref<const std::string&>().size() + 2);
  }
  begin_value();
  write_json(value, sink());
  end_value();
}

void JsonSpeller::start_array() {
  begin_value();
  sink().push_back('[');
  open.push_back(Level{});
}

void JsonSpeller::end_array() {
  open.pop_back();
  sink().push_back(']');
  end_value();
}

void JsonSpeller::start_object() {
  begin_value();
  Level object;
  object.is_object = true;
  open.push_back(std::move(object));
  objects.push_back(open.size() - 1);
}

void JsonSpeller::key(std::string name) { open.back().name = std::move(name); }

void JsonSpeller::end_object() {
  std::vector<Member> members = std::move(open.back().members);
  open.pop_back();
  objects.pop_back();
  sort_and_drop_repeated(members);
  std::string& out = sink();
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_json_string(members[i].name, out);
    out.push_back(':');
    out += members[i].text;
    members[i] = {};
  }
  out.push_back('}');
  end_value();
}

}  // namespace zelto
