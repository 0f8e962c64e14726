#include "json/json_speller.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The sizes after a packed member (see Level::members) are base-128
// varints laid out to be read from their end backwards: the last byte
// holds the low seven bits, each byte before it the next seven, and the
// high bit of a byte says that another byte of the size stands before it.
// One byte for a name or a value of fewer than 128 bytes.
void put_size(std::size_t size, std::string& out) {
  char groups[(sizeof(std::size_t) * 8 + 6) / 7];
  std::size_t count = 0;
  do {
    groups[count++] = static_cast<char>(size & 0x7f);
    size >>= 7;
  } while (size > 0);
  out.push_back(groups[count - 1]);  // the first byte, high bit clear
  for (std::size_t i = count - 1; i-- > 0;) {
    out.push_back(static_cast<char>(groups[i] | 0x80));
  }
}

// Reads the size that ends at `end` and moves `end` back to its start.
std::size_t take_size(std::string_view packed, std::size_t& end) {
  std::size_t size = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(packed[--end]);
    size |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return size;
  }
}

struct PackedMember {
  std::size_t start = 0;
  std::string_view name;
  std::string_view text;
};

PackedMember member_before(std::string_view packed, std::size_t end) {
  const std::size_t name_size = take_size(packed, end);
  const std::size_t text_size = take_size(packed, end);
  PackedMember member;
  member.text = packed.substr(end - text_size, text_size);
  end -= text_size;
  member.name = packed.substr(end - name_size, name_size);
  member.start = end - name_size;
  return member;
}

std::string_view name_before(std::string_view packed, std::size_t end) {
  return member_before(packed, end).name;
}

// Puts an object's members in byte order of their names (as the map
// orders them: std::string compares its bytes as unsigned char) and keeps
// only the last of each repeated name. Members of one name are put in the
// order read, which is the order of their offsets, so the last of them is
// the one read last. With `compact`, the members dropped are taken out of
// `members` too, and the offsets are left in the order read.
template <typename Offset>
void sort_and_drop_repeated(std::string& members, std::vector<Offset>& ends,
                            bool compact) {
  const std::string_view packed = members;
  std::sort(ends.begin(), ends.end(), [packed](Offset a, Offset b) {
    const int names = name_before(packed, a).compare(name_before(packed, b));
    return names != 0 ? names < 0 : a < b;
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (i + 1 < ends.size() &&
        name_before(packed, ends[i + 1]) == name_before(packed, ends[i])) {
      continue;
    }
    ends[kept++] = ends[i];
  }
  const bool dropped = kept < ends.size();
  ends.resize(kept);
  if (!compact || !dropped) return;
  // Each member kept moves down to the end of those before it; taken in
  // the order of their offsets, none is overwritten before it has moved.
  std::sort(ends.begin(), ends.end());
  std::size_t to = 0;
  for (Offset& end : ends) {
    const std::size_t start = member_before(packed, end).start;
    const std::size_t size = end - start;
    if (start != to) {
      std::char_traits<char>::move(members.data() + to, members.data() + start,
                                   size);
    }
    to += size;
    end = static_cast<Offset>(to);
  }
  members.resize(to);
}

// Calls `use` with the offsets of `object` that are in use.
template <typename Use>
void with_ends(JsonSpeller::Level& object, Use use) {
  if (object.wide_ends.empty()) {
    use(object.ends);
  } else {
    use(object.wide_ends);
  }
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
  put_size(level.members.size() - level.text_start, level.members);
  put_size(level.name_size, level.members);
  const std::size_t end = level.members.size();
  if (level.wide_ends.empty() && end <= narrow_limit) {
    level.ends.push_back(static_cast<std::uint32_t>(end));
  } else {
    if (level.wide_ends.empty()) {
      level.wide_ends.assign(level.ends.begin(), level.ends.end());
      level.ends = {};
    }
    level.wide_ends.push_back(end);
  }
  with_ends(level, [&level](auto& ends) {
    if (ends.size() < std::max(FIRST_TIDY, level.next_tidy)) return;
    const std::size_t before = ends.size();
    sort_and_drop_repeated(level.members, ends, true);
    const std::size_t kept = ends.size();
    level.next_tidy = (kept == before ? 4 : 2) * kept;
  });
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
  object.name_size = name.size();
  object.text_start = object.members.size();
  return JsonWalk::READ;
}

bool JsonSpeller::end() {
  if (open.back().is_object) {
    end_object();
    return true;
  }
  open.pop_back();
  sink().push_back(']');
  end_value();
  return true;
}

void JsonSpeller::end_object() {
  Level object = std::move(open.back());
  open.pop_back();
  objects.pop_back();
  std::string& out = sink();
  with_ends(object, [&object, &out](auto& ends) {
    sort_and_drop_repeated(object.members, ends, false);
    const std::string_view packed = object.members;
    // Room for the whole object at once, so that a long one is not copied
    // as its text grows; a name that needs escapes may still take more.
    // The braces, the commas, and each member's quotes and colon:
    std::size_t size = 1 + std::max<std::size_t>(ends.size(), 1);
    for (const auto end : ends) {
      const PackedMember member = member_before(packed, end);
      size += member.name.size() + 3 + member.text.size();
    }
    if (out.capacity() - out.size() < size) {
      // Grown by doubling at least: an array of many small objects would
      // otherwise reallocate for each (libc++ reserves exactly).
      out.reserve(std::max(out.size() + size, 2 * out.capacity()));
    }
    out.push_back('{');
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const PackedMember member = member_before(packed, ends[i]);
      if (i > 0) out.push_back(',');
      write_json_string(member.name, out);
      out.push_back(':');
      out += member.text;
    }
  });
  out.push_back('}');
  end_value();
}

}  // namespace zelto
