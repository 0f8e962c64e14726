#include "http/making_room.h"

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

bool make_room(Shard& shard) {
  std::shared_ptr<Connection> victim =
      longest_without_progress(shard, Candidates::UNHELD, nullptr);
  if (!victim) return false;
  close_for_room(victim);
  return true;
}

}  // namespace zelto::http
