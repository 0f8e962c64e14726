// Peak memory of zelto-native for one long command line: a line of N bytes
// must cost less than 4 × N + 8 MiB at its peak (the line itself, the value
// read from it and the reply written for it), whatever the line holds.
//
// The peak is the child's VmHWM from /proc, so the tests run only where
// there is one (Linux), and not under the sanitizers, whose shadow memory
// and quarantine make the figure say nothing about the program.
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

#include "harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZELTO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELTO_UNDER_SANITIZER 1
#endif
#endif

namespace zelto {
namespace {

using std::chrono::milliseconds;

constexpr std::size_t MIB = std::size_t{1024} * 1024;
// Long enough that the program's own few MiB do not matter, and not a
// power of two, where buffers grown by doubling are at their fullest.
constexpr std::size_t LINE_BYTES = 40 * MIB + 12345;

// The peak resident memory of `pid` so far in bytes, from /proc; nullopt
// where there is no such file.
std::optional<std::size_t> peak_rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stoul(line.substr(6)) * 1024;  // "VmHWM:   1234 kB"
    }
  }
  return std::nullopt;
}

// `head`, then `fill` repeated, then `tail`: LINE_BYTES in all, "\n" last.
std::string long_line(std::string_view head, char fill, std::string_view tail) {
  std::string line(head);
  line.append(LINE_BYTES - head.size() - tail.size() - 1, fill);
  line += tail;
  line.push_back('\n');
  return line;
}

// `head`, then as many whole `unit`s as fit, spaces, then `tail`:
// LINE_BYTES in all, "\n" last; `units` is set to how many there are.
std::string repeated_line(std::string_view head, std::string_view unit,
                          std::string_view tail, std::size_t& units) {
  const std::size_t room = LINE_BYTES - head.size() - tail.size() - 1;
  units = room / unit.size();
  std::string line(head);
  line.reserve(LINE_BYTES);
  for (std::size_t i = 0; i < units; ++i) line += unit;
  line.append(room - units * unit.size(), ' ');
  line += tail;
  line.push_back('\n');
  return line;
}

// An id that is an object of distinct names, "k0000000", "k0000001" and
// so on, each of value 0, then spaces and the member "z": LINE_BYTES in
// all, "\n" last; `members` is set to how many there are before "z".
std::string distinct_names_line(std::size_t& members) {
  const std::string_view head = R"({"command":"x","id":{)";
  const std::string_view tail = R"("z":0}})";
  constexpr std::size_t MEMBER_BYTES = 13;  // "k0000000":0,
  const std::size_t room = LINE_BYTES - head.size() - tail.size() - 1;
  members = room / MEMBER_BYTES;
  std::string line(head);
  line.reserve(LINE_BYTES);
  char member[MEMBER_BYTES + 1];
  for (std::size_t i = 0; i < members; ++i) {
    std::snprintf(member, sizeof member, "\"k%07zu\":0,", i);
    line += member;
  }
  line.append(room - members * MEMBER_BYTES, ' ');
  line += tail;
  line.push_back('\n');
  return line;
}

struct LongLineCase {
  const char* name;
  std::string line;
  // The reply's first bytes and its size; an empty start: no reply.
  std::string reply_start;
  std::size_t reply_size = 0;
};

TEST(PeakMemory, LongLineCostsLessThanFourTimesItsSize) {
#ifdef ZELTO_UNDER_SANITIZER
  GTEST_SKIP() << "resident memory under a sanitizer says nothing here";
#endif
  if (!peak_rss(getpid())) GTEST_SKIP() << "no /proc/PID/status here";
  const std::string start = R"({"id":1,"command":"start_desktop_oauth",)"
                            R"("args":{"provider":"google","state":")" +
                            std::string(STATE) + R"(","firebaseConfig":)" +
                            std::string(CONFIG_REQUEST) + R"(,"note":")";
  const std::string unknown = R"({"error":"Unknown native command","id":)";
  // An id of small numbers, whose value, were it built, would take 16
  // bytes for every 2 of the line; its text, "[" and 2 bytes an element and
  // "1]", comes back without the spaces and with the closing brace.
  std::size_t elements = 0;
  std::string dense_id =
      repeated_line(R"({"command":"x","id":[)", "1,", "1]}", elements);
  // The same as the value of an id's member: "{\"a\":[", the elements
  // and "1]}" come back, and the closing brace.
  std::size_t member_elements = 0;
  std::string member_array = repeated_line(R"({"command":"x","id":{"a":[)",
                                           "1,", "1]}}", member_elements);
  // Each name would cost its member 64 bytes, were the names and values
  // held as strings until the object ends. They come back in the same
  // order, which is also theirs by bytes, without the spaces.
  std::size_t members = 0;
  std::string distinct_names = distinct_names_line(members);
  const LongLineCase cases[] = {
      {"a long id of small numbers echoed", std::move(dense_id),
       unknown + "[1,1,1,", unknown.size() + 2 * elements + 4},
      {"an id whose one member is a long array", std::move(member_array),
       unknown + R"({"a":[1,1,)", unknown.size() + 2 * member_elements + 10},
      {"an id object of many distinct names", std::move(distinct_names),
       unknown + R"({"k0000000":0,"k0000001":0,)",
       unknown.size() + 1 + 13 * members + 6 + 1},
      {"start with a long member nobody reads", long_line(start, 'x', "\"}}"),
       R"({"id":1,"result":"http://localhost:)", 0},
      {"unknown command with long arguments",
       long_line(R"({"id":1,"command":"x","args":[")", 'x', "\"]}"),
       unknown + "1}", unknown.size() + 2},
      // The id's text is the line less its 21 bytes before and 3 after,
      // in the reply with its quotes and the closing brace.
      {"long id echoed", long_line(R"({"command":"x","id":")", 'i', "\"}"),
       unknown + "\"iiii", unknown.size() + (LINE_BYTES - 21 - 3) + 3},
      {"not JSON: a string that never ends", long_line(R"({"id":")", 'x', ""),
       "", 0},
      {"not JSON at all", long_line("", 'x', ""), "", 0},
  };
  for (const LongLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NativeProcess> native = start_native();
    ASSERT_TRUE(native);
    ASSERT_TRUE(write_stdin(*native, c.line, deadline_in(milliseconds(30000))));
    if (!c.reply_start.empty()) {
      const std::optional<std::string> reply =
          read_line(*native, deadline_in(milliseconds(30000)));
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->substr(0, c.reply_start.size()), c.reply_start);
      if (c.reply_size > 0) {
        EXPECT_EQ(reply->size(), c.reply_size);
      }
    }
    // The line after it is answered, so the long one is done with.
    expect_next_line_is_probe_reply(*native);
    const std::optional<std::size_t> peak = peak_rss(native->child.pid);
    ASSERT_TRUE(peak.has_value());
    EXPECT_LT(*peak, 4 * LINE_BYTES + 8 * MIB)
        << "peak " << *peak / MIB << " MiB for a line of " << LINE_BYTES / MIB
        << " MiB";
  }
}

}  // namespace
}  // namespace zelto
