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
// of each repeated name. Members of one name are put in the order read, so
// the last of them is the one read last; sorting in place on that order
// needs no buffer, where a stable sort takes one of half the members.
void sort_and_drop_repeated(std::vector<JsonSpeller::Member>& members) {
  using Member = JsonSpeller::Member;
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) {
              const int names = a.name.compare(b.name);
              return names != 0 ? names < 0 : a.read < b.read;
            });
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

// An object's members are sorted and rid of repeats once there are this
// many, and again whenever their count has doubled since, or quadrupled
// when the last time found no repeat: a name repeated a million times holds
// one member, not a million, as the map would, while an object of distinct
// names is sorted about a third of a time more than once, at its end.
constexpr std::size_t FIRST_TIDY = 64;

}  // namespace

void JsonSpeller::end_value() {
  if (open.empty()) {
    ended = true;
    return;
  }
  Level& level = open.back();
  if (!level.is_object) return;
  level.members.push_back(
      {std::move(level.name), std::move(level.text), level.read++});
  level.name = {};
  level.text = {};
  if (level.members.size() >= std::max(FIRST_TIDY, level.next_tidy)) {
    const std::size_t before = level.members.size();
    sort_and_drop_repeated(level.members);
    const std::size_t kept = level.members.size();
    level.next_tidy = (kept == before ? 4 : 2) * kept;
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
