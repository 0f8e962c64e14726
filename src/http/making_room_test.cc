// The rule by which a listener makes room: first as a pure function over
// the situations of the floods that each turned the browser away before
// it, then on a listener of one I/O thread, on the test clock, so that the
// order of events is the order of progress.
#include "http/making_room.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/listener_for_tests.h"
#include "support/loopback_client.h"

namespace zelto::http {
namespace {

using loopback::closed_by_server;
using loopback::connect_to;
using loopback::read_some;
using std::chrono::milliseconds;
using namespace test_support;

void send_text(int fd, std::string_view text) {
  ASSERT_TRUE(loopback::send_text(fd, text));
}

// Client sockets closed however the test ends.
struct Clients {
  std::vector<int> fds;
  int open(std::uint16_t port) {
    fds.push_back(connect_to(port));
    EXPECT_GE(fds.back(), 0);
    return fds.back();
  }
  ~Clients() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

constexpr auto GRACE = milliseconds(1000);
const Clock::time_point NOW = Clock::time_point(std::chrono::hours(1));
// Bodies kept beyond the floods' own in the first table.
const RoomTerms TERMS{NOW, GRACE, 64};

Clock::time_point ago(milliseconds by) { return NOW - by; }

// The browser's callback whose body is due, asked for 50 ms ago.
constexpr std::size_t BROWSER = 0;
RoomEntry browser_body() {
  return {Stake::BODY, ago(milliseconds(50)), 0, ago(milliseconds(50))};
}

struct RoomCase {
  const char* name;
  std::vector<RoomEntry> entries;
  RoomNeed need;
  std::optional<std::size_t> chosen;
};

// Each flood as the rule sees it at the moment room is made, the browser's
// request in flight first where it has one.
TEST(CheapestToClose, SparesTheRequestInFlightUnderEveryFlood) {
  const RoomEntry held{Stake::HELD, ago(milliseconds(200)), 0, {}};
  const RoomEntry arriving{Stake::ARRIVING, NOW, 0, {}};
  const RoomCase cases[] = {
      // Keep-alive connections looping GET / and reading every reply,
      // whatever their source address or family: their requests were
      // served a moment ago, the browser's body was asked for earlier.
      {"keep-alive flood, just served",
       {browser_body(),
        {Stake::NOTHING, ago(milliseconds(3)), 0, {}},
        held,
        {Stake::NOTHING, ago(milliseconds(1)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       1},
      // The same flood when the session's thread is behind: every other
      // place holds a request waiting to be taken, so the newcomer goes.
      {"keep-alive flood, every place busy",
       {browser_body(), held, held, held, arriving},
       RoomNeed::CONNECTION,
       4},
      // A connection served many requests counts from its last reply; one
      // idle for longer than a new one has been open goes before it.
      {"heavy hitter idle, new silent connection",
       {browser_body(),
        {Stake::NOTHING, ago(milliseconds(30)), 0, {}},
        {Stake::NOTHING, ago(milliseconds(5)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       1},
      // Silent connections, each reopened as soon as it is closed: the
      // oldest goes, however fast they turn over.
      {"silent connections reopened",
       {{Stake::NOTHING, ago(milliseconds(2)), 0, {}},
        browser_body(),
        {Stake::NOTHING, ago(milliseconds(27)), 0, {}},
        {Stake::NOTHING, ago(milliseconds(1)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       2},
      // Out of descriptors there is no newcomer to wait: a silent one
      // goes, and when only requests in flight are left, none.
      {"few descriptors, silent connections",
       {browser_body(), {Stake::NOTHING, ago(milliseconds(4)), 0, {}}, held},
       RoomNeed::CONNECTION,
       1},
      {"few descriptors, only requests in flight",
       {browser_body(), held, held},
       RoomNeed::CONNECTION,
       std::nullopt},
      // Pipelining connections that never read: their replies
      // stopped being taken long ago.
      {"pipelining, never reading",
       {{Stake::NOTHING, ago(milliseconds(400)), 0, {}},
        {Stake::NOTHING, ago(milliseconds(300)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       0},
      // Short bodies that stall 16 bytes before their end hold bytes: for
      // bytes, the one stalled past the grace goes first, then the slowest
      // of those still coming; the browser's body, grown by itself, is
      // spared as HELD.
      {"short bodies, the browser's at once",
       {{Stake::HELD, ago(milliseconds(1)), 16384, {}},
        {Stake::BODY, ago(milliseconds(20)), 1 << 20, {}},
        {Stake::BODY, ago(milliseconds(2000)), 1 << 20, {}},
        {Stake::BODY, ago(milliseconds(40)), 1 << 20, {}}},
       RoomNeed::BYTES,
       2},
      {"short bodies still coming, the browser's 50 ms later",
       {browser_body(),
        {Stake::BODY, ago(milliseconds(20)), 1 << 20, {}},
        {Stake::BODY, ago(milliseconds(40)), 1 << 20, {}}},
       RoomNeed::BYTES,
       2},
      // Callback heads whose bodies never come: stalled past the grace,
      // they go like silent ones, before the newcomer.
      {"stalled callback heads",
       {{Stake::BODY, ago(milliseconds(1500)), 0, {}},
        browser_body(),
        {Stake::BODY, ago(milliseconds(1200)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       0},
      // Slowloris heads: the bytes of a head that never ends earn nothing,
      // so the wait counts from its start.
      {"slowloris heads",
       {{Stake::NOTHING, ago(milliseconds(900)), 4096, {}},
        browser_body(),
        {Stake::NOTHING, ago(milliseconds(10)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       0},
      // Dripping bodies make progress only by the block: a byte a
      // millisecond leaves them stalled.
      {"dripping bodies",
       {browser_body(),
        {Stake::BODY, ago(milliseconds(1100)), 16384, {}},
        {Stake::BODY, ago(milliseconds(30)), 0, {}},
        arriving},
       RoomNeed::CONNECTION,
       1},
      // Resets mid-head and mid-body leave part heads and part bodies; a
      // part body still coming outranks a part head.
      {"resets mid-head and mid-body",
       {{Stake::BODY, ago(milliseconds(300)), 500, {}},
        browser_body(),
        {Stake::NOTHING, ago(milliseconds(2)), 4096, {}},
        arriving},
       RoomNeed::CONNECTION,
       2},
      // Bytes are taken only from those that hold some.
      {"bytes only from holders",
       {browser_body(),
        {Stake::NOTHING, ago(milliseconds(900)), 0, {}},
        {Stake::NOTHING, ago(milliseconds(5)), 4096, {}}},
       RoomNeed::BYTES,
       2},
      // Ties go to the one listed first, the one accepted first.
      {"ties",
       {held,
        {Stake::NOTHING, ago(milliseconds(7)), 0, {}},
        {Stake::NOTHING, ago(milliseconds(7)), 0, {}}},
       RoomNeed::CONNECTION,
       1},
  };
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cheapest_to_close(c.entries, c.need, TERMS), c.chosen);
    if (!c.entries.empty() && c.entries[BROWSER].stake == Stake::BODY &&
        c.entries[BROWSER].since == browser_body().since) {
      EXPECT_NE(c.chosen, std::optional<std::size_t>(BROWSER));
    }
  }
}

// The browser's body is itself closed only for bytes, or once it stalls,
// or when more bodies are coming than are kept: then the one asked for
// longest ago goes before a newcomer waits.
TEST(CheapestToClose, ClosesABodyInFlightOnlyForBytesOnceStalledOrInExcess) {
  struct BodyCase {
    const char* name;
    std::vector<RoomEntry> entries;
    RoomNeed need;
    std::size_t kept;
    std::optional<std::size_t> chosen;
  };
  const BodyCase cases[] = {
      {"for bytes, the slowest body still coming",
       {{Stake::BODY, ago(milliseconds(50)), 16384, {}},
        {Stake::BODY, ago(milliseconds(10)), 16384, {}}},
       RoomNeed::BYTES,
       8,
       0},
      {"for a connection, never while it comes",
       {{Stake::BODY, ago(milliseconds(999)), 16384, {}}},
       RoomNeed::CONNECTION,
       8,
       std::nullopt},
      {"for a connection, once stalled for the grace",
       {{Stake::BODY, ago(milliseconds(1000)), 16384, {}}},
       RoomNeed::CONNECTION,
       8,
       0},
      // Bodies beyond those kept: the one asked for longest ago, whatever
      // blocks it brought since, goes before the newcomer waits, but
      // after any connection with nothing at stake.
      {"bodies in excess, the first asked for",
       {{Stake::BODY, ago(milliseconds(5)), 0, ago(milliseconds(5))},
        {Stake::BODY, ago(milliseconds(1)), 16384, ago(milliseconds(40))},
        {Stake::BODY, ago(milliseconds(20)), 0, ago(milliseconds(20))},
        {Stake::ARRIVING, NOW, 0, {}}},
       RoomNeed::CONNECTION,
       2,
       1},
      {"bodies in excess, nothing at stake first",
       {{Stake::BODY, ago(milliseconds(30)), 0, ago(milliseconds(30))},
        {Stake::BODY, ago(milliseconds(20)), 0, ago(milliseconds(20))},
        {Stake::NOTHING, ago(milliseconds(1)), 0, {}},
        {Stake::ARRIVING, NOW, 0, {}}},
       RoomNeed::CONNECTION,
       1,
       2},
      // A connection that has sent nothing yet may be a browser's, whose
      // request follows its connect: within the grace it ranks with the
      // newcomer, after the bodies beyond those kept; past it, with the
      // silent.
      {"bodies in excess, a connection opening",
       {{Stake::OPENING, ago(milliseconds(5)), 0, {}},
        {Stake::BODY, ago(milliseconds(30)), 0, ago(milliseconds(30))},
        {Stake::BODY, ago(milliseconds(20)), 0, ago(milliseconds(20))},
        {Stake::ARRIVING, NOW, 0, {}}},
       RoomNeed::CONNECTION,
       1,
       1},
      {"bodies in excess, a connection opened past the grace",
       {{Stake::BODY, ago(milliseconds(30)), 0, ago(milliseconds(30))},
        {Stake::BODY, ago(milliseconds(20)), 0, ago(milliseconds(20))},
        {Stake::OPENING, ago(milliseconds(1000)), 0, {}},
        {Stake::ARRIVING, NOW, 0, {}}},
       RoomNeed::CONNECTION,
       1,
       2},
      {"bodies within those kept, connections opening, the oldest goes",
       {{Stake::BODY, ago(milliseconds(30)), 0, ago(milliseconds(30))},
        {Stake::OPENING, ago(milliseconds(9)), 0, {}},
        {Stake::OPENING, ago(milliseconds(90)), 0, {}},
        {Stake::ARRIVING, NOW, 0, {}}},
       RoomNeed::CONNECTION,
       1,
       2},
      // A head growing is a request already sent: for bytes it goes only
      // after the bodies beyond those kept, the slowest first, counted in
      // each listener's group, and before the bodies kept.
      {"for bytes, bodies in excess before a head growing",
       {{Stake::ARRIVING, NOW, 1, {}},
        {Stake::BODY, ago(milliseconds(5)), 16384, ago(milliseconds(5))},
        {Stake::BODY, ago(milliseconds(9)), 16384, ago(milliseconds(1))}},
       RoomNeed::BYTES,
       1,
       2},
      {"for bytes, bodies kept in each group outlast a head growing",
       {{Stake::ARRIVING, NOW, 1, {}, 0},
        {Stake::BODY, ago(milliseconds(5)), 16384, ago(milliseconds(5)), 0},
        {Stake::BODY, ago(milliseconds(9)), 16384, ago(milliseconds(9)), 1}},
       RoomNeed::BYTES,
       1,
       0},
      {"for bytes, the group in excess gives",
       {{Stake::ARRIVING, NOW, 1, {}, 0},
        {Stake::BODY, ago(milliseconds(50)), 16384, ago(milliseconds(50)), 0},
        {Stake::BODY, ago(milliseconds(9)), 16384, ago(milliseconds(9)), 1},
        {Stake::BODY, ago(milliseconds(8)), 16384, ago(milliseconds(8)), 1}},
       RoomNeed::BYTES,
       1,
       2},
      {"bodies within those kept, the newcomer waits",
       {{Stake::BODY, ago(milliseconds(30)), 0, ago(milliseconds(30))},
        {Stake::BODY, ago(milliseconds(20)), 0, ago(milliseconds(20))},
        {Stake::HELD, ago(milliseconds(90)), 0, {}},
        {Stake::ARRIVING, NOW, 0, {}}},
       RoomNeed::CONNECTION,
       2,
       3},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        cheapest_to_close(c.entries, c.need, RoomTerms{NOW, GRACE, c.kept}),
        c.chosen);
  }
}

// make_room() judges the connections only up to the first that reads a
// head untouched since its opening, as none after it opened before it nor
// waits from before its opening: the rule must choose the same among those
// as among all, whatever the others are doing and however few bodies are
// kept.
TEST(CheapestToClose, NoneAfterTheFirstUntouchedSinceItsOpeningGoesBeforeIt) {
  std::mt19937 random(22);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  const auto any_entry = [&](Clock::time_point not_before) {
    const auto stake = static_cast<Stake>(pick(0, 4));
    RoomEntry entry{stake,
                    not_before + milliseconds(pick(0, 1500)),
                    static_cast<std::size_t>(pick(0, 2)),
                    {}};
    if (stake == Stake::BODY)
      entry.asked = not_before + milliseconds(pick(0, 3));
    return entry;
  };
  for (int round = 0; round < 5000; ++round) {
    const Clock::time_point untouched = ago(milliseconds(pick(0, 3000)));
    const int before = pick(0, 4);
    const int after = pick(0, 6);
    std::vector<RoomEntry> entries;
    entries.reserve(static_cast<std::size_t>(before) + 1 +
                    static_cast<std::size_t>(after));
    for (int i = 0; i < before; ++i)
      entries.push_back(any_entry(ago(milliseconds(4500))));
    const std::size_t judged = entries.size() + 1;
    entries.push_back({Stake::NOTHING, untouched, 0, {}});
    for (int i = 0; i < after; ++i) entries.push_back(any_entry(untouched));
    const RoomTerms terms{NOW, GRACE, static_cast<std::size_t>(pick(0, 3))};
    const std::optional<std::size_t> of_all =
        cheapest_to_close(entries, RoomNeed::CONNECTION, terms);
    ASSERT_TRUE(of_all) << "round " << round;
    ASSERT_LT(*of_all, judged) << "round " << round;
    ASSERT_EQ(cheapest_to_close(std::span(entries).first(judged),
                                RoomNeed::CONNECTION, terms),
              of_all)
        << "round " << round;
  }
}

ListenerLimits capped_at(std::size_t connections) {
  ListenerLimits limits = test_clock_limits();
  limits.max_connections = connections;
  return limits;
}

// Sends `request` on `fd`, takes it from the listener and answers it with
// 404, which the client reads.
void exchange_on(Listener& listener, int fd, std::string_view request) {
  send_text(fd, request);
  std::optional<Request> got = next_request(listener);
  ASSERT_TRUE(got);
  reply(std::move(*got), 404, {}, Body{});
  EXPECT_EQ(read_some(fd, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
}

// A reply larger than the sockets hold, to a client that does not read it.
const std::string& big_reply() {
  static const std::string* const BIG =
      new std::string(std::size_t{32} * 1024 * 1024, 'x');
  return *BIG;
}

// A connection that sends `requests` and is answered with big_reply(),
// which it never reads.
int open_unread_writer(Listener& listener, Clients& clients,
                       std::string_view requests) {
  const int writer = clients.open(*bound_port(listener));
  send_text(writer, requests);
  std::optional<Request> request = next_request(listener);
  EXPECT_TRUE(request);
  if (request) reply(std::move(*request), 200, {}, Body{nullptr, big_reply()});
  return writer;
}

// A request given back with read_body() whose body has not come; returns
// once the listener is waiting for it, as its interim reply says.
void start_stalled_body(Listener& listener, int fd, std::string_view target) {
  send_text(fd, "POST " + std::string(target) +
                    " HTTP/1.1\r\nContent-Length: 1000\r\n"
                    "Expect: 100-continue\r\n\r\n");
  std::optional<Request> got = next_request(listener);
  ASSERT_TRUE(got);
  EXPECT_EQ(request_target(*got), target);
  read_body(std::move(*got), 4096);
  EXPECT_EQ(read_some(fd, milliseconds(2000)), "HTTP/1.1 100 Continue\r\n\r\n");
}

// The next request back from read_body(): its target and status.
std::pair<std::string, BodyStatus> next_body(Listener& listener) {
  std::optional<Request> back = next_request(listener);
  EXPECT_TRUE(back);
  if (!back) return {};
  std::pair<std::string, BodyStatus> seen{std::string(request_target(*back)),
                                          back->body_status};
  reply(std::move(*back), 400, {}, Body{});
  return seen;
}

TEST(MakingRoom, AFullListenerClosesTheConnectionLongestWithoutProgress) {
  Listener listener = bind_or_die(IPV4_ONLY, capped_at(3));
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  const int silent = clients.open(port);
  const int partial = clients.open(port);
  send_text(partial, "GET / HT");
  const int served = clients.open(port);
  exchange_on(listener, served, "GET /served HTTP/1.1\r\n\r\n");

  // Each new connection is the youngest; the one closed is the one that
  // has gone longest without progress: a partial head is none. One that
  // has sent nothing yet, within the grace, goes after the rest, as a
  // browser sends its request after its connect.
  clients.open(port);
  EXPECT_TRUE(closed_by_server(partial, milliseconds(2000)));
  EXPECT_FALSE(closed_by_server(silent, milliseconds(50)));
  // The served connection's last progress, its reply, came after the
  // partial head began.
  clients.open(port);
  EXPECT_TRUE(closed_by_server(served, milliseconds(2000)));
  EXPECT_FALSE(closed_by_server(silent, milliseconds(50)));
  // Only connections opening are left: the oldest goes.
  clients.open(port);
  EXPECT_TRUE(closed_by_server(silent, milliseconds(2000)));
}

// Past the grace, a connection that has sent nothing is silent: it goes
// before the others that have waited as long, being the first opened.
TEST(MakingRoom, ASilentConnectionPastTheGraceGoesByItsOpening) {
  const ListenerLimits limits = capped_at(3);
  Listener listener = bind_or_die(IPV4_ONLY, limits);
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  const int silent = clients.open(port);
  const int partial = clients.open(port);
  send_text(partial, "GET / HT");
  // Accepted in turn: once this one is served, the first two are taken in.
  const int served = clients.open(port);
  exchange_on(listener, served, "GET /served HTTP/1.1\r\n\r\n");
  jump_test_clock(limits.body_grace);
  clients.open(port);
  EXPECT_TRUE(closed_by_server(silent, milliseconds(2000)));
  EXPECT_FALSE(closed_by_server(partial, milliseconds(50)));
  EXPECT_FALSE(closed_by_server(served, milliseconds(50)));
}

// A request that its holder has taken is never closed for room, nor one
// that made progress and waits in the hand-over queue. A pipelined one made
// none, and waiting in the queue it goes by the rule: while the holder is
// busy, a pipelining flood's connections wait there.
TEST(MakingRoom, OnlyAPipelinedRequestNotYetTakenIsTakenBack) {
  struct Case {
    const char* name;
    std::string_view sent;
    bool take_first;
    bool first_closed;
  };
  const Case cases[] = {
      {"taken", "GET /first HTTP/1.1\r\n\r\n", true, false},
      {"queued", "GET /first HTTP/1.1\r\n\r\n", false, false},
      {"pipelined and queued",
       "GET /first HTTP/1.1\r\n\r\nGET /second HTTP/1.1\r\n\r\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener = bind_or_die(IPV4_ONLY, capped_at(2));
    const std::uint16_t port = *bound_port(listener);
    Clients clients;
    const int first = clients.open(port);
    send_text(first, c.sent);
    std::optional<Request> taken;
    if (c.take_first) {
      taken = next_request(listener);
      ASSERT_TRUE(taken);
    }
    if (c.first_closed) {
      // Its reply taken, the pipelined request behind it is handed over.
      reply(std::move(*taken), 404, {}, Body{});
      EXPECT_EQ(read_some(first, milliseconds(2000)).rfind("HTTP/1.1 404", 0),
                0u);
    }
    const int newer = clients.open(port);
    const int newest = clients.open(port);
    EXPECT_TRUE(
        closed_by_server(c.first_closed ? first : newer, milliseconds(2000)));
    if (!c.first_closed) {
      if (taken) reply(std::move(*taken), 404, {}, Body{});
      std::optional<Request> queued = next_request(listener, milliseconds(50));
      if (queued) reply(std::move(*queued), 404, {}, Body{});
      EXPECT_EQ(read_some(first, milliseconds(2000)).rfind("HTTP/1.1 404", 0),
                0u);
    }
    exchange_on(listener, newest, "GET /newest HTTP/1.1\r\n\r\n");
  }
}

// When every place holds a request in flight, newcomers wait in the order
// they came, however many come: none is refused. While any waits, each reply
// closes its connection, so that busy keep-alive connections give up their
// places to them; once none waits, replies keep their connections again.
TEST(MakingRoom, NewcomersWaitInTurnAndRepliesMeanwhileFreeTheirPlaces) {
  Listener listener = bind_or_die(IPV4_ONLY, capped_at(2));
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  std::vector<Request> held;
  for (int i = 0; i < 2; ++i) {
    send_text(clients.open(port), "GET /held HTTP/1.1\r\n\r\n");
    std::optional<Request> got = next_request(listener);
    ASSERT_TRUE(got);
    held.push_back(std::move(*got));
  }
  // Past the eight a shard keeps waiting, and past twice that.
  constexpr int NEWCOMERS = 24;
  std::vector<int> newcomers;
  for (int i = 0; i < NEWCOMERS; ++i) {
    newcomers.push_back(clients.open(port));
    send_text(newcomers.back(),
              "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  }
  for (const int fd : newcomers) {
    EXPECT_FALSE(closed_by_server(fd, milliseconds(5)));
  }
  EXPECT_FALSE(next_request(listener, milliseconds(50)));

  const int first_held = clients.fds[0];
  reply(std::move(held[0]), 404, {}, Body{});
  const std::string answer = read_some(first_held, milliseconds(2000));
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos)
      << answer;
  EXPECT_TRUE(closed_by_server(first_held, milliseconds(2000)));
  reply(std::move(held[1]), 404, {}, Body{});

  // The newcomers are taken in the order they came, each as a place frees.
  for (int i = 0; i < NEWCOMERS; ++i) {
    std::optional<Request> got = next_request(listener);
    ASSERT_TRUE(got) << "newcomer " << i;
    EXPECT_EQ(request_target(*got), "/" + std::to_string(i));
    reply(std::move(*got), 404, {}, Body{});
  }
  // The last, answered with none waiting, keeps its connection.
  const std::string last = read_some(newcomers.back(), milliseconds(2000));
  EXPECT_EQ(last.rfind("HTTP/1.1 404", 0), 0u) << last;
  EXPECT_EQ(last.find("Connection: close"), std::string::npos) << last;
  exchange_on(listener, newcomers.back(), "GET /again HTTP/1.1\r\n\r\n");
}

// Attack A: connections that pipeline requests and never read their
// replies hold every place with a reply being written.
TEST(MakingRoom, WritersWhoseClientsDoNotReadAreClosedForRoom) {
  Listener listener = bind_or_die(IPV4_ONLY, capped_at(2));
  Clients clients;
  for (int i = 0; i < 2; ++i) {
    open_unread_writer(listener, clients,
                       "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
  }
  const int browser = clients.open(*bound_port(listener));
  exchange_on(listener, browser, "GET / HTTP/1.1\r\n\r\n");
}

// A reply whose client stops reading is cut when the write time-out has
// passed since the reply's start.
TEST(MakingRoom, AReplyMustBeTakenWithinTheWriteTimeOut) {
  Listener listener = bind_or_die(IPV4_ONLY, capped_at(8));
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  const int writer =
      open_unread_writer(listener, clients, "GET / HTTP/1.1\r\n\r\n");
  // A connection whose head time-out passes with the write time-out: once
  // it is closed, the sweep that closes the writer has run.
  const int witness = clients.open(port);
  exchange_on(listener, witness, "GET / HTTP/1.1\r\n\r\n");
  jump_test_clock(milliseconds(61'000));
  EXPECT_TRUE(closed_by_server(witness, milliseconds(2000)));
  std::size_t received = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(writer, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  EXPECT_LT(received, big_reply().size());
}

// Attack B: a body that waits for its bytes holds no request bytes, so a
// shortage closes the connections that hold them, not this one.
TEST(MakingRoom, TheBudgetClosesOnlyConnectionsThatHoldIt) {
  ListenerLimits limits = capped_at(8);
  limits.request_bytes = std::size_t{100} * 1024;
  Listener listener = bind_or_die(IPV4_ONLY, limits);
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  const std::string part(std::size_t{60} * 1024, 'a');
  const auto post = [&](std::string_view target) {
    const int fd = clients.open(port);
    send_text(fd, "POST " + std::string(target) +
                      " HTTP/1.1\r\nContent-Length: " +
                      std::to_string(part.size()) + "\r\n\r\n");
    std::optional<Request> request = next_request(listener);
    EXPECT_TRUE(request);
    if (request) read_body(std::move(*request), std::size_t{1024} * 1024);
    return fd;
  };
  const int waiting = post("/waiting");
  // Two bodies whose bytes come at once; both together pass the budget.
  const int first = post("/first");
  send_text(first, part.substr(0, part.size() - 1));
  const int second = post("/second");
  send_text(second, part.substr(0, part.size() - 1));
  std::map<std::string, BodyStatus> back;
  back.insert(next_body(listener));
  // The waiting body comes now, and needs the budget that the other holds.
  send_text(waiting, part);
  back.insert(next_body(listener));
  back.insert(next_body(listener));
  const std::map<std::string, BodyStatus> expected = {
      {"/waiting", BodyStatus::COMPLETE},
      {"/first", BodyStatus::CLOSED},
      {"/second", BodyStatus::CLOSED}};
  EXPECT_EQ(back, expected);
}

// A request head already sent, for which the budget has no room while only
// a request in its holder's hand holds it, waits in its socket rather than
// be cut, and is read once the bytes are given back.
TEST(MakingRoom, AHeadShortOfBytesWaitsForThemRatherThanBeCut) {
  ListenerLimits limits = capped_at(8);
  // Room for one first read, not two.
  limits.request_bytes = FIRST_READ + FIRST_READ / 2;
  Listener listener = bind_or_die(IPV4_ONLY, limits);
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  const int holder = clients.open(port);
  send_text(holder, "GET /held HTTP/1.1\r\n\r\n");
  std::optional<Request> held = next_request(listener);
  ASSERT_TRUE(held);
  const int browser = clients.open(port);
  send_text(browser, "GET /browser HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(next_request(listener, milliseconds(200)))
      << "a head was read with no room for it";
  EXPECT_FALSE(closed_by_server(browser, milliseconds(50)));
  reply(std::move(*held), 404, {}, Body{});
  EXPECT_EQ(read_some(holder, milliseconds(2000)).rfind("HTTP/1.1 404", 0), 0u);
  std::optional<Request> woken = next_request(listener);
  ASSERT_TRUE(woken) << "the waiting head was never read";
  EXPECT_EQ(request_target(*woken), "/browser");
  reply(std::move(*woken), 404, {}, Body{});
  EXPECT_EQ(read_some(browser, milliseconds(2000)).rfind("HTTP/1.1 404", 0),
            0u);
}

// Attack C: a connection that has just opened, and has sent nothing yet,
// is the youngest, not the first closed: bodies stalled for the grace go
// first, the oldest first.
TEST(MakingRoom, ANewConnectionIsTheYoungest) {
  ListenerLimits limits = capped_at(2);
  Listener listener = bind_or_die(IPV4_ONLY, limits);
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  start_stalled_body(listener, clients.open(port), "/older");
  start_stalled_body(listener, clients.open(port), "/newer");
  jump_test_clock(limits.body_grace);
  const int browser = clients.open(port);
  EXPECT_EQ(next_body(listener),
            std::make_pair(std::string("/older"), BodyStatus::CLOSED));
  clients.open(port);
  EXPECT_EQ(next_body(listener),
            std::make_pair(std::string("/newer"), BodyStatus::CLOSED));
  exchange_on(listener, browser, "GET / HTTP/1.1\r\n\r\n");
}

// The soft limit of open descriptors, lowered for one test and put back.
struct DescriptorLimit {
  rlimit saved{};
  std::vector<int> fillers;
  // Lowers the limit so that no descriptor can be opened: every number
  // below it is taken, the holes with /dev/null.
  void exhaust() {
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    for (int fd = 0; fd < highest; ++fd) {
      if (::fcntl(fd, F_GETFD) == -1) {
        fillers.push_back(::open("/dev/null", O_RDONLY));
      }
    }
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ASSERT_EQ(::open("/dev/null", O_RDONLY), -1);
  }
  ~DescriptorLimit() {
    setrlimit(RLIMIT_NOFILE, &saved);
    for (const int fd : fillers) ::close(fd);
  }
};

// Attack F: out of descriptors, the listener closes its connection that
// has gone longest without progress and accepts again.
TEST(MakingRoom, OutOfDescriptorsTheListenerClosesTheLongestWithoutProgress) {
  const ListenerLimits limits = capped_at(64);
  Listener listener = bind_or_die(IPV4_ONLY, limits);
  const std::uint16_t port = *bound_port(listener);
  Clients clients;
  const int oldest = clients.open(port);
  for (int i = 0; i < 4; ++i) clients.open(port);
  // Accepted in order, so the silent ones are in before this one is.
  const int served = clients.open(port);
  exchange_on(listener, served, "GET / HTTP/1.1\r\n\r\n");
  // Past the grace of a connection opening, the silent ones wait as long
  // as the served one, and the first of them goes.
  jump_test_clock(limits.body_grace);
  // The browser's socket, made while there is room for it.
  const int browser = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(browser, 0);
  clients.fds.push_back(browser);
  DescriptorLimit limit;
  limit.exhaust();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      ::connect(browser, reinterpret_cast<sockaddr*>(&address), sizeof address),
      0);
  exchange_on(listener, browser, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(closed_by_server(oldest, milliseconds(2000)));
}

}  // namespace
}  // namespace zelto::http
