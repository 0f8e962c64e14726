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
      return connection.phase != Phase::HANDED_OVER &&
             connection.phase != Phase::CLOSED;
    case Candidates::BUDGET_HOLDERS:
      return connection.phase == Phase::READING_BODY && connection.charged > 0;
  }
  return false;
}

}  // namespace

std::shared_ptr<Connection> longest_without_progress(Shard& shard,
                                                     Candidates candidates,
                                                     const Connection* spared) {
  std::shared_ptr<Connection> longest;
  for (const std::shared_ptr<Connection>& connection : shard.open) {
    if (connection.get() == spared || !is_candidate(*connection, candidates)) {
      continue;
    }
    if (!longest || connection->progress_at < longest->progress_at) {
      longest = connection;
    }
  }
  return longest;
}

namespace {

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

}  // namespace

// The most connections reading a head whose waiting bytes are read before
// one is closed; a few, so that making room stays short.
constexpr int CATCH_UPS = 4;

bool make_room(Shard& shard) {
  // Mostly the longest without progress is not handed over: closed at once,
  // unless bytes wait in its socket that complete its head.
  std::shared_ptr<Connection> oldest;
  for (int round = 0; round <= CATCH_UPS; ++round) {
    oldest.reset();
    for (const std::shared_ptr<Connection>& connection : shard.open) {
      if (connection->phase != Phase::CLOSED &&
          (!oldest || connection->progress_at < oldest->progress_at)) {
        oldest = connection;
      }
    }
    if (!oldest) return false;
    if (oldest->phase != Phase::READING_HEAD || round == CATCH_UPS ||
        !catch_up(oldest)) {
      break;
    }
    // Its client had gone: that made the room.
    if (oldest->phase == Phase::CLOSED) return true;
  }
  if (oldest->phase != Phase::HANDED_OVER) {
    close_for_room(oldest);
    return true;
  }
  // Otherwise in the order of progress, a handed-over one whose request was
  // pipelined and is still in the queue: while the holder is busy, most of
  // a pipelining flood's connections wait there, and the connection that
  // does not would be the only one left to close. A request that made
  // progress, as the browser's always do, is the holder's once handed over.
  std::vector<std::shared_ptr<Connection>> order;
  order.reserve(shard.open.size());
  for (const std::shared_ptr<Connection>& connection : shard.open) {
    if (connection->phase != Phase::CLOSED) order.push_back(connection);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) {
                     return a->progress_at < b->progress_at;
                   });
  for (const std::shared_ptr<Connection>& connection : order) {
    if (connection->phase != Phase::HANDED_OVER) {
      close_for_room(connection);
      return true;
    }
    if (connection->pipelined && withdraw(*connection)) {
      close_connection(connection);
      return true;
    }
  }
  return false;
}

}  // namespace zelto::http
