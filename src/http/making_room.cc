#include "http/making_room.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "http/connection.h"

namespace zelto::http {
namespace {

// The order in which entries go, lowest first; NEVER for none.
enum Rank { IDLE = 0, EXCESS = 1, NEWCOMER = 2, IN_FLIGHT = 3, NEVER = 4 };

bool stalled(const RoomEntry& entry, Clock::time_point now,
             Clock::duration body_grace) {
  return now - entry.since >= body_grace;
}

Rank rank_of(const RoomEntry& entry, bool bodies_in_excess,
             Clock::time_point now, Clock::duration body_grace) {
  switch (entry.stake) {
    case Stake::NOTHING:
      return IDLE;
    case Stake::OPENING:
      // Within the grace its request may still be on its way, as a browser
      // sends it after its connect; past it, it is silent like the rest.
      return stalled(entry, now, body_grace) ? IDLE : NEWCOMER;
    case Stake::ARRIVING:
      return NEWCOMER;
    case Stake::BODY:
      // A body that has brought nothing for so long is not being sent: it
      // stalls like a silent connection, and goes with them.
      if (stalled(entry, now, body_grace)) return IDLE;
      return bodies_in_excess ? EXCESS : IN_FLIGHT;
    case Stake::HELD:
      return NEVER;
  }
  return NEVER;
}

Rank highest_rank_for(RoomNeed need) {
  return need == RoomNeed::CONNECTION ? NEWCOMER : IN_FLIGHT;
}

// What entries of a rank are ordered by, the oldest first: bodies beyond
// those kept, for a connection, by when they were asked for; the rest, and
// for bytes every body, by their wait: the slowest sender first.
Clock::time_point key_of(const RoomEntry& entry, Rank rank, RoomNeed need) {
  return rank == EXCESS && need == RoomNeed::CONNECTION ? entry.asked
                                                        : entry.since;
}

// Takes the connection's request back out of the hand-over queue, when its
// holder has not taken it yet and it came with no body read; true when it
// did. A request that the holder has taken, or that comes back from
// read_body(), stays with the holder.
bool withdraw(Connection& connection) {
  ListenerState& listener = *connection.listener;
  std::optional<Request> withdrawn;
  {
    const MutexLock hold(listener.mutex);
    for (auto it = listener.queue.begin(); it != listener.queue.end(); ++it) {
      if (it->connection.get() != &connection) continue;
      if (it->body_status != BodyStatus::NOT_READ) return false;
      withdrawn.emplace(std::move(*it));
      listener.queue.erase(it);
      break;
    }
  }
  if (!withdrawn) return false;
  // Closed here, by its own thread, rather than by the dropped request's
  // post.
  withdrawn->connection.reset();
  return true;
}

RoomTerms terms_of(const Shard& shard, Clock::time_point at) {
  return {at, shard.limits.body_grace, shard.limits.max_bodies};
}

}  // namespace

std::optional<std::size_t> cheapest_to_close(std::span<const RoomEntry> entries,
                                             RoomNeed need,
                                             const RoomTerms& terms) {
  // Bodies still coming, by group; the groups are few and numbered from 0.
  std::vector<std::size_t> bodies;
  for (const RoomEntry& entry : entries) {
    if (entry.stake == Stake::BODY &&
        !stalled(entry, terms.now, terms.body_grace)) {
      if (entry.group >= bodies.size()) bodies.resize(entry.group + 1);
      ++bodies[entry.group];
    }
  }
  const auto in_excess = [&](const RoomEntry& entry) {
    return entry.group < bodies.size() &&
           bodies[entry.group] > terms.bodies_kept;
  };
  const Rank highest = highest_rank_for(need);
  std::optional<std::size_t> cheapest;
  Rank cheapest_rank = NEVER;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RoomEntry& entry = entries[i];
    if (need == RoomNeed::BYTES && entry.bytes == 0) continue;
    const Rank rank =
        rank_of(entry, in_excess(entry), terms.now, terms.body_grace);
    if (rank > highest) continue;
    if (!cheapest || rank < cheapest_rank ||
        (rank == cheapest_rank &&
         key_of(entry, rank, need) < key_of(entries[*cheapest], rank, need))) {
      cheapest = i;
      cheapest_rank = rank;
    }
  }
  return cheapest;
}

RoomEntry room_entry(const Machine& machine, std::size_t bytes) {
  const Standing seen = standing(machine);
  RoomEntry entry{Stake::HELD, seen.since, bytes, seen.body_asked_at};
  switch (seen.phase) {
    case Phase::READING_HEAD:
      entry.stake = seen.opening ? Stake::OPENING : Stake::NOTHING;
      break;
    case Phase::WRITING:
    case Phase::DRAINING:
      entry.stake = Stake::NOTHING;
      break;
    case Phase::HANDED_OVER:
      // A pipelined request made no progress, and may still wait in the
      // queue.
      entry.stake = seen.pipelined ? Stake::NOTHING : Stake::HELD;
      break;
    case Phase::SENDING_CONTINUE:
    case Phase::READING_BODY:
      entry.stake = Stake::BODY;
      break;
    case Phase::CLOSED:
      break;
  }
  return entry;
}

namespace {

// How many of `open`, from the first, the rule need judge for a
// connection at `now`: up to and with the first that reads a head, has
// made no progress since its opening and ranks with nothing at stake (it
// sent part of a head, or nothing for `body_grace`), or all. The
// connections are kept in the order they were taken in, and no wait
// begins before its connection's opening, so none after that one has
// waited longer; it ranks lowest, and ties go to the lower index. So the
// rule chooses among those up to it, whatever the rest are doing. A flood
// of silent connections asks for room at every admission, and this spares
// each a pass over every connection once they have sat out the grace.
std::size_t judged_for_connection(
    const std::vector<std::shared_ptr<Connection>>& open, Clock::time_point now,
    Clock::duration body_grace) {
  for (std::size_t i = 0; i < open.size(); ++i) {
    const Standing seen = standing(open[i]->machine);
    if (seen.phase == Phase::READING_HEAD && seen.since == seen.opened &&
        (!seen.opening || now - seen.opened >= body_grace)) {
      return i + 1;
    }
  }
  return open.size();
}

}  // namespace

bool make_room(Shard& shard, bool arriving) {
  // Pipelined requests that the holder took meanwhile, judged and kept.
  std::vector<const Connection*> passed;
  std::vector<RoomEntry> entries;
  for (;;) {
    const Clock::time_point at = now(shard);
    const std::size_t judged =
        judged_for_connection(shard.open, at, shard.limits.body_grace);
    entries.clear();
    for (std::size_t i = 0; i < judged; ++i) {
      const Connection& connection = *shard.open[i];
      entries.push_back(
          room_entry(connection.machine,
                     connection.charged_buffer + connection.charged_body));
      if (std::find(passed.begin(), passed.end(), &connection) !=
          passed.end()) {
        entries.back().stake = Stake::HELD;
      }
    }
    // Judged against all, the one arriving would be last.
    if (arriving && judged == shard.open.size()) {
      entries.push_back({Stake::ARRIVING, at, 0, {}});
    }
    const std::optional<std::size_t> chosen =
        cheapest_to_close(entries, RoomNeed::CONNECTION, terms_of(shard, at));
    if (!chosen || *chosen == shard.open.size()) return false;
    const std::shared_ptr<Connection> victim = shard.open[*chosen];
    // Every connection reading a head has what waits in its socket read
    // before it may go, however many turn out to have a request: each such
    // read is a request the connection would have had read anyway, so a
    // flood of them costs no more than its requests, and a request already
    // sent is never cut by a close that would reset it.
    if (phase(victim->machine) == Phase::READING_HEAD) {
      if (catch_up(victim)) {
        // Its client had gone: that made the room.
        if (phase(victim->machine) == Phase::CLOSED) return true;
        continue;
      }
    }
    if (phase(victim->machine) != Phase::HANDED_OVER) {
      close_for_room(victim);
      return true;
    }
    if (withdraw(*victim)) {
      close_for_room(victim);
      return true;
    }
    passed.push_back(victim.get());
  }
}

std::shared_ptr<Connection> cheapest_for_bytes(const ThreadAccount& account,
                                               const Connection& growing) {
  std::vector<RoomEntry> entries;
  std::vector<const std::shared_ptr<Connection>*> judged;
  const Clock::time_point at = now(growing.shard);
  for (std::size_t group = 0; group < account.shards.size(); ++group) {
    for (const std::shared_ptr<Connection>& connection :
         account.shards[group]->open) {
      RoomEntry entry =
          room_entry(connection->machine,
                     connection->charged_buffer + connection->charged_body);
      entry.group = group;
      // What a request handed over holds, its holder is reading: closing
      // its connection would not give it back.
      if (phase(connection->machine) == Phase::HANDED_OVER)
        entry.stake = Stake::HELD;
      if (connection.get() == &growing) {
        // It grows because its bytes came: a body's are its progress, and
        // a head's are a request already sent, which goes only after the
        // bodies beyond those kept and everything with nothing at stake.
        if (entry.stake == Stake::BODY) entry.since = at;
        if (phase(connection->machine) == Phase::READING_HEAD) {
          entry.stake = Stake::ARRIVING;
        }
        entry.bytes = std::max<std::size_t>(entry.bytes, 1);
      }
      entries.push_back(entry);
      judged.push_back(&connection);
    }
  }
  const std::optional<std::size_t> chosen =
      cheapest_to_close(entries, RoomNeed::BYTES, terms_of(growing.shard, at));
  if (!chosen) return nullptr;
  return *judged[*chosen];
}

}  // namespace zelto::http
