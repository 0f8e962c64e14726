#include "json/json_speller.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_write.h"

namespace zelto {
namespace {

// Ends a packed member's name, and then its text (see the header).
constexpr char MEMBER_END = '\xFF';

// The fewest members at which an object is tidied.
constexpr std::size_t FIRST_TIDY = 64;

// A packed member, found from where it starts.
struct PackedMember {
  std::string_view name;
  std::string_view text;
  std::size_t end = 0;  // where the next member starts
};

// Compares the names of the members that start at `a` and `b` by their
// bytes as unsigned char (as the map orders them: std::string compares
// so), a name before every longer one that it begins. One pass, byte by
// byte, with the mark taken as lower than any byte: names are mostly
// short, and finding their ends first would cost more than the comparing.
int compare_names(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const auto x = static_cast<unsigned char>(*a);
    const auto y = static_cast<unsigned char>(*b);
    if (x != y) {
      if (x == 0xFF) return -1;
      if (y == 0xFF) return 1;
      return x < y ? -1 : 1;
    }
    if (x == 0xFF) return 0;
  }
}

PackedMember member_at(std::string_view packed, std::size_t start) {
  const std::size_t name_end = packed.find(MEMBER_END, start);
  const std::size_t text_end = packed.find(MEMBER_END, name_end + 1);
  return {.name = packed.substr(start, name_end - start),
          .text = packed.substr(name_end + 1, text_end - name_end - 1),
          .end = text_end + 1};
}

// The starts of an object's members in byte order of their names, with
// only the last of a repeated name. Members of one name are put in the
// order read, which is the order of their starts, so the last of them is
// the one read last.
std::vector<std::size_t> in_name_order(const JsonSpeller::Level& object) {
  const char* packed = object.members.data();
  std::vector<std::size_t> starts;
  starts.reserve(object.count);
  for (std::size_t at = 0; at < object.members.size();
       at = member_at(object.members, at).end) {
    starts.push_back(at);
  }
  std::sort(starts.begin(), starts.end(),
            [packed](std::size_t a, std::size_t b) {
              const int names = compare_names(packed + a, packed + b);
              return names != 0 ? names < 0 : a < b;
            });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (i + 1 < starts.size() &&
        compare_names(packed + starts[i + 1], packed + starts[i]) == 0) {
      continue;
    }
    starts[kept++] = starts[i];
  }
  starts.resize(kept);
  return starts;
}

// Drops the repeated members of an object and packs the others again in
// the order read, and sets when it is next tidied.
void tidy(JsonSpeller::Level& object) {
  std::vector<std::size_t> kept = in_name_order(object);
  object.next_tidy = std::max(FIRST_TIDY, 2 * kept.size());
  if (kept.size() == object.count) return;
  object.count = kept.size();
  // Each member kept moves down to the end of those before it; taken in
  // the order of their starts, none is overwritten before it has moved.
  std::sort(kept.begin(), kept.end());
  const std::string_view packed = object.members;
  std::size_t to = 0;
  for (const std::size_t start : kept) {
    const std::size_t size = member_at(packed, start).end - start;
    if (start != to) {
      std::char_traits<char>::move(object.members.data() + to,
                                   object.members.data() + start, size);
    }
    to += size;
  }
  object.members.resize(to);
}

}  // namespace

void JsonSpeller::begin_value() {
  if (open.empty() || open.back().is_object) return;
  Level& array = open.back();
  if (!array.empty) sink().push_back(',');
  array.empty = false;
}

void JsonSpeller::end_value() {
  if (open.empty()) {
    ended = true;
    return;
  }
  Level& level = open.back();
  if (!level.is_object) return;
  level.members.push_back(MEMBER_END);
  if (++level.count >= level.next_tidy) tidy(level);
}

bool JsonSpeller::scalar(const Json& value) {
  if (open.empty() && value.is_string()) {
    // A value that is one long string is written in one go, without the
    // copies of a text grown by doubling.
    text.reserve(value.get_ref<const std::string&>().size() + 2);
  }
  begin_value();
  write_json(value, sink());
  end_value();
  return true;
}

JsonWalk JsonSpeller::start(JsonNest nest) {
  begin_value();
  Level level;
  if (nest == JsonNest::OBJECT) {
    level.is_object = true;
    level.next_tidy = FIRST_TIDY;
    objects.push_back(open.size());
  } else {
    sink().push_back('[');
  }
  open.push_back(std::move(level));
  return JsonWalk::READ;
}

JsonWalk JsonSpeller::key(std::string_view name) {
  Level& object = open.back();
  object.members += name;
  object.members.push_back(MEMBER_END);
  return JsonWalk::READ;
}

bool JsonSpeller::end() {
  Level level = std::move(open.back());
  open.pop_back();
  if (!level.is_object) {
    sink().push_back(']');
    end_value();
    return true;
  }
  objects.pop_back();
  const std::vector<std::size_t> kept = in_name_order(level);
  const std::string_view packed = level.members;
  // Room for the whole object at once, so that a long one is not copied
  // as its text grows; a name that needs escapes may still take more. Each
  // member's quotes, colon and comma take the place of its two marks.
  std::size_t size = 2 + 2 * kept.size();
  if (kept.size() == level.count) {
    size += packed.size();
  } else {
    for (const std::size_t start : kept) {
      size += member_at(packed, start).end - start;
    }
  }
  std::string& out = sink();
  if (out.capacity() - out.size() < size) {
    // Grown by doubling at least: an array of many small objects would
    // otherwise reallocate for each (libc++ reserves exactly).
    out.reserve(std::max(out.size() + size, 2 * out.capacity()));
  }
  out.push_back('{');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const PackedMember member = member_at(packed, kept[i]);
    if (i > 0) out.push_back(',');
    write_json_string(member.name, out);
    out.push_back(':');
    out += member.text;
  }
  out.push_back('}');
  end_value();
  return true;
}

}  // namespace zelto
