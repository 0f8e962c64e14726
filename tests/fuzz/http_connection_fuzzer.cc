// The connection's real machine (http/machine.h), several at once, driven
// as the I/O thread drives it but with byte streams for sockets and a
// virtual clock. The input is what the clients send: after two bytes of
// settings, streams separated by "\xfe\xff", one per client. A generator
// seeded from the input cuts each stream into pieces, interleaves them,
// moves the clock, lets the clients take their replies a little at a time,
// and has a holder answer each request as a session would (reading a
// POST's body first, dropping one now and then). Room for connections and
// for request bytes is made by the real rule over the machines' states; a
// client for which none can be made waits, in turn, and while any waits
// each reply closes its connection.
//
// Checked: every reply is whole and well formed; every request handed over
// gets its reply or comes back, a body asked for always comes back; nothing
// is answered, and no request handed over, after a framing refusal; no
// connection with a request in flight is closed for room while one without
// could have been; no request is handed over after a reply that closes
// its connection; every client that waited is taken in once places free;
// the request bytes stay inside the budget, and no machine holds more than
// it was charged for.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.h"
#include "http/machine.h"
#include "http/making_room.h"
#include "http/reply_head.h"

namespace {

namespace http = zelto::http;
namespace bhttp = boost::beast::http;
using Clock = http::Clock;
using std::chrono::milliseconds;

constexpr std::size_t MAX_HEAD = 1024;
constexpr std::size_t BODY_CAP = 3000;
constexpr std::size_t BUDGET = 24 * 1024;
constexpr std::size_t MAX_CLIENTS = 8;
constexpr std::size_t MAX_BODIES = 2;
constexpr std::string_view SEPARATOR = "\xfe\xff";
// Slack of a string's reserve() over what was asked.
constexpr std::size_t RESERVE_SLACK = 32;

http::ListenerLimits fuzz_limits() {
  http::ListenerLimits limits;
  limits.max_request_head = MAX_HEAD;
  limits.head_timeout = milliseconds(300);
  limits.io_timeout = milliseconds(200);
  limits.write_timeout = milliseconds(300);
  limits.body_timeout = milliseconds(500);
  limits.drain_timeout = milliseconds(100);
  limits.drain_limit = 2048;
  limits.body_grace = milliseconds(100);
  return limits;
}

const http::ListenerLimits& limits() {
  static const http::ListenerLimits* const LIMITS =
      new http::ListenerLimits(fuzz_limits());
  return *LIMITS;
}

// A small generator, so that the schedule follows from the input alone.
struct Generator {
  std::uint64_t state;
  std::uint32_t next(std::uint32_t bound) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33) % bound;
  }
};

struct Client {
  std::string_view to_send;
  std::optional<http::Machine> machine;
  bool opened = false;
  bool retired = false;  // its machine closed
  std::string inbox;     // sent, not yet read
  bool done_sending = false;
  bool input_over = false;  // its end was sent
  bool end_told = false;
  // Reset: what it had not yet sent is lost, and every write fails.
  bool reset = false;
  std::string received;
  std::size_t quota = 0;  // reply bytes the client takes before it pauses
  std::size_t charged_buffer = 0;
  std::size_t charged_body = 0;
  // Requests handed over after this client's framing was refused.
  bool refusal_written = false;
  std::size_t handed_after_refusal = 0;
  // Requests handed over after a reply that closes the connection.
  bool closing_reply_given = false;
  std::size_t handed_after_closing = 0;
};

struct Taken {
  std::size_t client;
  http::Handing handing;
};

struct World {
  std::vector<Client> clients;
  std::deque<Taken> queue;          // handed over, not yet answered
  std::deque<std::size_t> waiting;  // clients waiting for a place, in turn
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  std::size_t held = 0;  // request bytes charged
  std::size_t cap = 3;
  std::size_t bodies_asked = 0;
  std::size_t bodies_back = 0;
  bool take_whole_bodies = false;
  Generator random{0};
};

std::size_t bytes_of(const Client& client) {
  return client.charged_buffer + client.charged_body;
}

// The rule's order, written out again to check the choice against.
int rank_of(const http::RoomEntry& entry, bool bodies_in_excess,
            Clock::time_point now) {
  switch (entry.stake) {
    case http::Stake::NOTHING:
      return 0;
    case http::Stake::OPENING:
      return now - entry.since >= limits().body_grace ? 0 : 2;
    case http::Stake::ARRIVING:
      return 2;
    case http::Stake::BODY:
      if (now - entry.since >= limits().body_grace) return 0;
      return bodies_in_excess ? 1 : 3;
    case http::Stake::HELD:
      return 4;
  }
  return 4;
}

// Chooses by the real rule, and checks that what it chose has the least at
// stake: no request in flight goes while a connection without one could,
// and a body in flight goes for a connection only beyond those kept.
std::optional<std::size_t> choose(const std::vector<http::RoomEntry>& entries,
                                  http::RoomNeed need, Clock::time_point now) {
  const std::optional<std::size_t> chosen = http::cheapest_to_close(
      entries, need, http::RoomTerms{now, limits().body_grace, MAX_BODIES});
  std::size_t coming = 0;
  for (const http::RoomEntry& entry : entries) {
    if (entry.stake == http::Stake::BODY &&
        now - entry.since < limits().body_grace) {
      ++coming;
    }
  }
  const bool excess = coming > MAX_BODIES;
  const int highest = need == http::RoomNeed::CONNECTION ? 2 : 3;
  int least = 5;
  for (const http::RoomEntry& entry : entries) {
    if (need == http::RoomNeed::BYTES && entry.bytes == 0) continue;
    const int rank = rank_of(entry, excess, now);
    if (rank <= highest) least = std::min(least, rank);
  }
  if (!chosen) {
    FUZZ_CHECK(least == 5);
    return chosen;
  }
  FUZZ_CHECK(rank_of(entries[*chosen], excess, now) == least);
  return chosen;
}

void drive(World& world, std::size_t index);

void retire(World& world, Client& client) {
  if (client.retired) return;
  world.held -= bytes_of(client);
  client.charged_buffer = 0;
  client.charged_body = 0;
  client.retired = true;
}

bool is_refusal(std::string_view head) {
  return head.starts_with("HTTP/1.1 400 ") ||
         head.starts_with("HTTP/1.1 431 ") || head.starts_with("HTTP/1.1 505 ");
}

// Charges `more` bytes of `index`, closing others by the rule; false when
// the client itself is the one to give up.
bool charge(World& world, std::size_t index, std::size_t more) {
  while (world.held + more > BUDGET) {
    std::vector<http::RoomEntry> entries;
    std::vector<std::size_t> whose;
    for (std::size_t i = 0; i < world.clients.size(); ++i) {
      const Client& client = world.clients[i];
      if (!client.machine || client.retired) continue;
      http::RoomEntry entry =
          http::room_entry(*client.machine, bytes_of(client));
      if (client.machine->phase == http::Phase::HANDED_OVER) {
        entry.stake = http::Stake::HELD;
      }
      if (i == index) {
        if (entry.stake == http::Stake::BODY) entry.since = world.now;
        if (client.machine->phase == http::Phase::READING_HEAD) {
          entry.stake = http::Stake::ARRIVING;
        }
        entry.bytes = std::max<std::size_t>(entry.bytes, 1);
      }
      entries.push_back(entry);
      whose.push_back(i);
    }
    const std::optional<std::size_t> chosen =
        choose(entries, http::RoomNeed::BYTES, world.now);
    if (!chosen || whose[*chosen] == index) return false;
    http::close_for_room(*world.clients[whose[*chosen]].machine);
    drive(world, whose[*chosen]);
  }
  world.held += more;
  FUZZ_CHECK(world.held <= BUDGET);
  return true;
}

void hand_over(World& world, std::size_t index) {
  Client& client = world.clients[index];
  http::Handing handing = std::move(*client.machine->handing);
  client.machine->handing.reset();
  FUZZ_CHECK(handing.held != nullptr);
  FUZZ_CHECK(handing.body.size() <= BODY_CAP);
  if (handing.status != http::BodyStatus::NOT_READ) ++world.bodies_back;
  if (client.refusal_written) ++client.handed_after_refusal;
  if (client.closing_reply_given) ++client.handed_after_closing;
  world.queue.push_back(Taken{index, std::move(handing)});
}

void drive(World& world, std::size_t index) {
  Client& client = world.clients[index];
  if (!client.machine) return;
  http::Machine& machine = *client.machine;
  // Each turn makes progress: a machine that asks for the same turn for
  // ever would hold its thread.
  for (int turn = 0;; ++turn) {
    FUZZ_CHECK(turn < 100'000);
    if (machine.handing) {
      hand_over(world, index);
      continue;
    }
    if (machine.phase == http::Phase::CLOSED) {
      retire(world, client);
      return;
    }
    if (machine.phase == http::Phase::WRITING &&
        is_refusal(machine.held->head)) {
      client.refusal_written = true;
    }
    if (machine.held) {
      // No machine grows its memory without asking.
      FUZZ_CHECK(machine.held->reader.buffer.capacity() <=
                 client.charged_buffer);
    }
    FUZZ_CHECK(machine.body.capacity() <=
               std::max(client.charged_body + RESERVE_SLACK, RESERVE_SLACK));
    if (machine.room_wanted != 0) {
      const std::size_t wanted = machine.room_wanted;
      FUZZ_CHECK(wanted > machine.body.capacity() && wanted <= BODY_CAP);
      if (charge(world, index, wanted - client.charged_body)) {
        client.charged_body = wanted;
        http::grant_body_room(machine, world.now);
      } else {
        http::refuse_body_room(machine);
      }
      continue;
    }
    machine.shutdown_wanted = false;
    if (machine.phase == http::Phase::WRITING ||
        machine.phase == http::Phase::SENDING_CONTINUE) {
      http::OutputBuffers buffers;
      const std::size_t count = http::pending_output(machine, buffers);
      // A write phase always has bytes to write.
      FUZZ_CHECK(count > 0 && buffers[0].size() > 0);
      if (client.reset) {
        http::write_failed(machine, world.now);
        continue;
      }
      std::size_t taken = 0;
      for (std::size_t i = 0; i < count && client.quota > 0; ++i) {
        const std::size_t n = std::min(client.quota, buffers[i].size());
        client.received.append(static_cast<const char*>(buffers[i].data()), n);
        client.quota -= n;
        taken += n;
      }
      if (taken == 0) return;
      http::bytes_written(machine, taken, world.now);
      continue;
    }
    const std::size_t room = http::read_room(machine);
    if (room == 0) return;
    if (client.inbox.empty()) {
      if (client.input_over && !client.end_told) {
        client.end_told = true;
        http::input_ended(machine, world.now);
        continue;
      }
      http::input_dry(machine);
      return;
    }
    const std::size_t grown = http::capacity_for_read(machine, room);
    if (grown > client.charged_buffer) {
      if (!charge(world, index, grown - client.charged_buffer)) {
        http::close_for_room(machine);
        continue;
      }
      client.charged_buffer = grown;
    }
    const boost::asio::mutable_buffer into = http::prepare_read(machine, room);
    FUZZ_CHECK(machine.held->reader.buffer.capacity() == grown);
    const std::size_t got = std::min(into.size(), client.inbox.size());
    std::memcpy(into.data(), client.inbox.data(), got);
    client.inbox.erase(0, got);
    http::bytes_read(machine, got, client.inbox.empty(), world.now);
  }
}

// Makes a place for one more connection by the rule when the cap is full;
// false when the one arriving is the one to give up, as every place holds
// a request in flight.
bool make_place(World& world) {
  // Requests judged and kept: their holder has them.
  std::vector<std::size_t> passed;
  for (;;) {
    std::vector<http::RoomEntry> entries;
    std::vector<std::size_t> whose;
    for (std::size_t i = 0; i < world.clients.size(); ++i) {
      const Client& other = world.clients[i];
      if (!other.machine || other.retired) continue;
      entries.push_back(http::room_entry(*other.machine, bytes_of(other)));
      if (std::find(passed.begin(), passed.end(), i) != passed.end()) {
        entries.back().stake = http::Stake::HELD;
      }
      whose.push_back(i);
    }
    if (entries.size() < world.cap) return true;
    entries.push_back({http::Stake::ARRIVING, world.now, 0, {}});
    const std::optional<std::size_t> chosen =
        choose(entries, http::RoomNeed::CONNECTION, world.now);
    FUZZ_CHECK(chosen.has_value());
    if (*chosen == whose.size()) return false;
    Client& victim = world.clients[whose[*chosen]];
    if (victim.machine->phase == http::Phase::HANDED_OVER) {
      // A pipelined request is taken back from the queue, unless it comes
      // back with its body: then its holder has it.
      const auto it = std::find_if(
          world.queue.begin(), world.queue.end(),
          [&](const Taken& t) { return t.client == whose[*chosen]; });
      FUZZ_CHECK(it != world.queue.end());
      if (it->handing.status != http::BodyStatus::NOT_READ) {
        passed.push_back(whose[*chosen]);
        continue;
      }
      world.queue.erase(it);
      http::request_dropped(*victim.machine);
    } else {
      http::close_for_room(*victim.machine);
    }
    drive(world, whose[*chosen]);
  }
}

// The client's connection is taken in, and what it sent meanwhile read.
void take_in(World& world, std::size_t index) {
  Client& client = world.clients[index];
  client.machine.emplace(limits(), world.now);
  http::start(*client.machine, world.now);
  drive(world, index);
}

// Takes in the clients that wait, the first first, as long as places can
// be made for them.
void admit_waiting(World& world) {
  while (!world.waiting.empty() && make_place(world)) {
    const std::size_t next = world.waiting.front();
    world.waiting.pop_front();
    take_in(world, next);
  }
}

// A new client connects: it waits behind any that wait, and when no place
// can be made.
void open(World& world, std::size_t index) {
  Client& client = world.clients[index];
  client.opened = true;
  if (!world.waiting.empty() || !make_place(world)) {
    world.waiting.push_back(index);
    return;
  }
  take_in(world, index);
}

// A body of many pieces, more than one write takes.
const std::vector<std::string_view>& many_pieces() {
  static const auto* const PIECES = new std::vector<std::string_view>(
      http::MAX_OUTPUT_BUFFERS + 5, std::string_view("piece"));
  return *PIECES;
}

void reply(World& world, Taken taken, unsigned status, http::Body body) {
  http::begin_reply(*taken.handing.held, status, {});
  Client& client = world.clients[taken.client];
  // While clients wait for a place, each reply gives its own up.
  http::reply_given(*client.machine, std::move(taken.handing.held), body,
                    !world.waiting.empty(), world.now,
                    "Mon, 04 Jan 2027 23:34:18 GMT");
  if (client.machine->phase == http::Phase::WRITING &&
      client.machine->close_after_write) {
    client.closing_reply_given = true;
  }
  world.held -= client.charged_body;
  client.charged_body = 0;
  drive(world, taken.client);
}

// The holder answers the first request of its queue.
void answer(World& world) {
  Taken taken = std::move(world.queue.front());
  world.queue.pop_front();
  Client& client = world.clients[taken.client];
  const http::BodyStatus status = taken.handing.status;
  if (status != http::BodyStatus::NOT_READ) {
    // The body's bytes live in the handing until the reply is out.
    auto owner = std::make_shared<std::string>(std::move(taken.handing.body));
    const std::string_view bytes = *owner;
    reply(
        world, std::move(taken),
        status == http::BodyStatus::COMPLETE || status == http::BodyStatus::CUT
            ? 201
            : 422,
        http::Body{owner, bytes});
    return;
  }
  const auto& request = taken.handing.held->reader.parser->get();
  const std::uint32_t choice = world.random.next(8);
  if (choice == 0) {
    http::request_dropped(*client.machine);
    drive(world, taken.client);
    return;
  }
  if (request.method() != bhttp::verb::post) {
    reply(world, std::move(taken), 200,
          choice == 1 ? http::Body{nullptr, {}, many_pieces()}
                      : http::Body{nullptr, "ok"});
    return;
  }
  if (world.take_whole_bodies) {
    if (auto whole = http::body_at_hand(taken.handing.held, BODY_CAP)) {
      taken.handing = std::move(*whole);
      ++world.bodies_asked;
      ++world.bodies_back;
      world.queue.push_front(std::move(taken));
      return;
    }
  }
  ++world.bodies_asked;
  http::body_asked(*client.machine, std::move(taken.handing.held), BODY_CAP,
                   world.now);
  world.held -= client.charged_body;
  client.charged_body = 0;
  drive(world, taken.client);
}

void pass_time(World& world, milliseconds by) {
  world.now += by;
  for (std::size_t i = 0; i < world.clients.size(); ++i) {
    Client& client = world.clients[i];
    if (!client.machine || client.retired) continue;
    if (client.machine->deadline <= world.now) {
      http::deadline_passed(*client.machine, world.now);
      drive(world, i);
    }
  }
}

// Reads the replies a client received one after another with a client's
// parser, each whole and well formed but a last one cut short; a refusal
// of the server's (400, 431, 505) must be the last.
void check_replies(const Client& client) {
  std::string_view received = client.received;
  bool refused = false;
  while (!received.empty()) {
    FUZZ_CHECK(!refused);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    boost::system::error_code error;
    const std::size_t used = parser.put(
        boost::asio::buffer(received.data(), received.size()), error);
    if (error == bhttp::error::need_more) return;
    FUZZ_CHECK(!error);
    if (!parser.is_done()) return;
    const auto& response = parser.get();
    FUZZ_CHECK(response.version() == 11);
    const unsigned status = response.result_int();
    received.remove_prefix(used);
    // The interim reply is the server's own, a status line alone.
    if (status == 100) continue;
    FUZZ_CHECK(response.count(bhttp::field::date) == 1);
    FUZZ_CHECK(response.count(bhttp::field::content_length) == 1);
    FUZZ_CHECK(response[bhttp::field::server] == "zelto-native");
    refused = status == 400 || status == 431 || status == 505;
  }
}

std::vector<std::string_view> streams_of(std::string_view input) {
  std::vector<std::string_view> streams;
  while (streams.size() + 1 < MAX_CLIENTS) {
    const std::size_t at = input.find(SEPARATOR);
    if (at == std::string_view::npos) break;
    streams.push_back(input.substr(0, at));
    input.remove_prefix(at + SEPARATOR.size());
  }
  streams.push_back(input);
  return streams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  World world;
  // The first byte: the largest piece a client sends at a time; the
  // second: whether short bodies are taken whole, and the cap.
  const std::size_t piece = 1 + data[0] % 64;
  world.take_whole_bodies = (data[1] & 1) != 0;
  world.cap = 1 + (data[1] >> 1) % 4;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2,
                               size - 2);
  std::uint64_t seed = 1469598103934665603ULL;
  for (const char c : input) {
    seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  }
  world.random.state = seed;
  for (const std::string_view stream : streams_of(input)) {
    Client& client = world.clients.emplace_back();
    client.to_send = stream;
  }

  // Until every client has sent all it has and the holder is idle.
  for (int step = 0; step < 100'000; ++step) {
    std::vector<std::size_t> sending;
    for (std::size_t i = 0; i < world.clients.size(); ++i) {
      const Client& client = world.clients[i];
      if (!client.retired && !client.done_sending) {
        sending.push_back(i);
      }
    }
    if (sending.empty() && world.queue.empty()) break;
    const std::uint32_t action = world.random.next(10);
    if (action < 5 && !sending.empty()) {
      const std::size_t index = sending[world.random.next(
          static_cast<std::uint32_t>(sending.size()))];
      Client& client = world.clients[index];
      if (!client.opened) {
        open(world, index);
        continue;
      }
      const std::size_t n = std::min<std::size_t>(
          1 + world.random.next(static_cast<std::uint32_t>(piece)),
          client.to_send.size());
      client.inbox.append(client.to_send.substr(0, n));
      client.to_send.remove_prefix(n);
      // Done, it closes its side or keeps the connection open.
      if (client.to_send.empty()) {
        client.done_sending = true;
        client.input_over = world.random.next(2) == 0;
      }
      drive(world, index);
    } else if (action < 7 && !world.queue.empty()) {
      answer(world);
    } else if (action < 9) {
      const std::size_t index =
          world.random.next(static_cast<std::uint32_t>(world.clients.size()));
      world.clients[index].quota += world.random.next(300);
      drive(world, index);
    } else if (world.random.next(8) == 0) {
      // A client resets its connection, at any step of its exchange.
      const std::size_t index =
          world.random.next(static_cast<std::uint32_t>(world.clients.size()));
      Client& client = world.clients[index];
      if (client.opened && !client.reset) {
        client.reset = true;
        client.inbox.clear();
        client.to_send = {};
        client.done_sending = true;
        client.input_over = true;
        drive(world, index);
      }
    } else {
      pass_time(world, milliseconds(world.random.next(120)));
    }
    admit_waiting(world);
    // The account holds what its open connections were charged.
    std::size_t charged = 0;
    for (const Client& client : world.clients) {
      if (!client.retired) charged += bytes_of(client);
    }
    FUZZ_CHECK(charged == world.held);
  }
  // The holder answers the rest, the clients read everything, and time
  // passes every deadline: every body asked for must have come back.
  for (int round = 0; round < 64; ++round) {
    while (!world.queue.empty()) answer(world);
    for (std::size_t i = 0; i < world.clients.size(); ++i) {
      world.clients[i].quota += std::size_t{1} << 20;
      world.clients[i].input_over = true;
      drive(world, i);
    }
    pass_time(world, milliseconds(1000));
    admit_waiting(world);
  }
  FUZZ_CHECK(world.queue.empty());
  FUZZ_CHECK(world.waiting.empty());
  FUZZ_CHECK(world.bodies_back == world.bodies_asked);
  for (const Client& client : world.clients) {
    check_replies(client);
    FUZZ_CHECK(client.handed_after_refusal == 0);
    FUZZ_CHECK(client.handed_after_closing == 0);
  }
  FUZZ_CHECK(world.held <= BUDGET);
  return 0;
}
