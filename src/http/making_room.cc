#include "http/making_room.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "http/connection.h"

namespace zelto::http {
namespace {

bool is_candidate(const Connection& connection, Candidates candidates) {
  switch (candidates) {
    case Candidates::UNHELD:
      return connection.phase != Phase::CLOSED &&
             (connection.phase != Phase::HANDED_OVER || connection.pipelined);
    case Candidates::BUDGET_HOLDERS:
      return connection.phase == Phase::READING_BODY && connection.charged > 0;
  }
  return false;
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

// The most connections reading a head whose waiting bytes are read before
// one is closed; a few, so that making room stays short.
constexpr int CATCH_UPS = 4;

}  // namespace

std::shared_ptr<Connection> longest_without_progress(
    Shard& shard, Candidates candidates,
    std::span<const Connection* const> passed) {
  std::shared_ptr<Connection> longest;
  for (const std::shared_ptr<Connection>& connection : shard.open) {
    if (!is_candidate(*connection, candidates) ||
        std::find(passed.begin(), passed.end(), connection.get()) !=
            passed.end()) {
      continue;
    }
    if (!longest || connection->progress_at < longest->progress_at) {
      longest = connection;
    }
  }
  return longest;
}

bool make_room(Shard& shard) {
  // Pipelined requests that the holder took meanwhile, judged and kept.
  std::vector<const Connection*> passed;
  int catch_ups = 0;
  for (;;) {
    std::shared_ptr<Connection> victim =
        longest_without_progress(shard, Candidates::UNHELD, passed);
    if (!victim) return false;
    if (victim->phase == Phase::READING_HEAD && catch_ups < CATCH_UPS) {
      ++catch_ups;
      if (catch_up(victim)) {
        // Its client had gone: that made the room.
        if (victim->phase == Phase::CLOSED) return true;
        continue;
      }
    }
    if (victim->phase != Phase::HANDED_OVER) {
      close_for_room(victim);
      return true;
    }
    if (withdraw(*victim)) {
      close_connection(victim);
      return true;
    }
    passed.push_back(victim.get());
  }
}

}  // namespace zelto::http
