// zelto_attack: runs the hostile-client classes against one or more built
// zelto-native binaries and prints, per class and binary, the attack rate
// reached and what the browser-like client got; then, per binary, the
// resident memory under the big-head flood, round by round. Linux-only.
//
//   zelto_attack [--seconds S] [--load X] [--rate R] [--attackers N]
//                [--gaps MS,MS...] [--rounds N] [--only KEY,KEY...]
//                [LABEL=]BINARY...
//
// A KEY names a class, a class at one body gap ("keepalive@50") or at one
// connect gap ("prestalled+100"), or "memory" for the big-head flood.
// Without --only every class runs, and the flood. --gaps runs each chosen
// class that has no gap in its key once for each gap given, in place of
// its own. --rate holds each attacker to R new connections a second; 0,
// the default, lets it open them as fast as it can (a class that floods
// more than one port, or with two floods, shares R among their processes).
// --attackers runs N attackers side by side, each with the class's
// connections and rate, where one process's event loop is the limit. A
// row counts the tries cut: closed or reset before any byte of a reply.
// After each class's flood the row says how soon the browser was
// answered, the processor time the binary used in the second after the
// next, and whether the session still served its page.
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "attack.h"
#include "memory_flood.h"

namespace {

using zelto::attack::MemoryFigures;
using zelto::attack::RunOptions;
using zelto::attack::Scenario;
using zelto::attack::ScenarioFigures;

constexpr std::string_view MEMORY_KEY = "memory";

struct Target {
  std::string label;
  std::string binary;
};

void usage() {
  std::fprintf(stderr,
               "usage: zelto_attack [--seconds S] [--load X] [--rate R] "
               "[--attackers N] "
               "[--gaps MS,...] [--rounds N] [--only KEY,KEY...] "
               "[LABEL=]BINARY...\nkeys:");
  for (const Scenario& scenario : zelto::attack::all_scenarios()) {
    std::fprintf(stderr, " %.*s", static_cast<int>(scenario.key.size()),
                 scenario.key.data());
  }
  std::fprintf(stderr, " %.*s\n", static_cast<int>(MEMORY_KEY.size()),
               MEMORY_KEY.data());
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    if (comma > at) parts.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return parts;
}

void print_row(const Scenario& scenario, const Target& target,
               const ScenarioFigures& figures) {
  const double answered = figures.tries == 0
                              ? 0
                              : 100.0 * static_cast<double>(figures.answered) /
                                    static_cast<double>(figures.tries);
  const std::string rate =
      zelto::attack::flood_rate(scenario.flood, figures.flood);
  const std::string event = figures.event_after == 0
                                ? std::string("none")
                                : "try " + std::to_string(figures.event_after);
  const std::string after =
      figures.answered_after_flood
          ? zelto::attack::milliseconds_text(figures.after_flood_ms)
          : std::string("none");
  const std::string cpu =
      figures.cpu_after_flood_seconds < 0
          ? std::string("?")
          : zelto::attack::seconds_text(figures.cpu_after_flood_seconds);
  std::printf(
      "| %.*s | %s | %s | %zu | %.1f %% | %zu | %.1f | %.1f | %.1f | %s | %s | "
      "%s | %s |\n",
      static_cast<int>(scenario.name.size()), scenario.name.data(),
      target.label.c_str(), rate.c_str(), figures.tries, answered, figures.cut,
      zelto::attack::quantile(figures.latencies, 0.5),
      zelto::attack::quantile(figures.latencies, 0.95),
      figures.latencies.empty() ? 0.0 : figures.latencies.back(), event.c_str(),
      after.c_str(), cpu.c_str(), figures.served_after_flood ? "yes" : "no");
  std::fflush(stdout);
}

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

void print_memory(const Target& target, const MemoryFigures& figures) {
  for (std::size_t r = 0; r < figures.rounds.size(); ++r) {
    const zelto::attack::MemoryRound& round = figures.rounds[r];
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %+.1f | %zu |\n",
                target.label.c_str(), r + 1, mib(figures.idle), mib(round.peak),
                mib(round.after), mib(round.after) - mib(figures.idle),
                round.closed_early);
  }
  std::fflush(stdout);
}

// `scenario` once for each of `gaps`, its name saying the gap; the names
// are kept in `names`.
std::vector<Scenario> with_gaps(const Scenario& scenario,
                                const std::vector<int>& gaps,
                                std::deque<std::string>& names) {
  if (gaps.empty() || scenario.key.find('@') != std::string_view::npos) {
    return {scenario};
  }
  std::vector<Scenario> runs;
  for (int gap : gaps) {
    Scenario run = scenario;
    run.body_gap = std::chrono::milliseconds(gap);
    run.name = names.emplace_back(std::string(scenario.name) + ", body " +
                                  std::to_string(gap) + " ms after its head");
    runs.push_back(run);
  }
  return runs;
}

int run(int argc, char** argv) {
  RunOptions options;
  zelto::attack::MemoryFloodOptions memory;
  std::vector<const Scenario*> chosen;
  std::vector<int> gaps;
  bool flood_memory = false;
  std::vector<Target> targets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if ((argument == "--seconds" || argument == "--load" ||
         argument == "--rate" || argument == "--only" || argument == "--gaps" ||
         argument == "--rounds" || argument == "--attackers") &&
        i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (argument == "--seconds") {
        options.duration = std::chrono::milliseconds(
            static_cast<long>(std::strtod(argv[i], nullptr) * 1000));
      } else if (argument == "--load") {
        options.load = std::strtod(argv[i], nullptr);
      } else if (argument == "--rate") {
        options.rate = std::strtod(argv[i], nullptr);
      } else if (argument == "--attackers") {
        options.attackers = std::strtoul(argv[i], nullptr, 10);
      } else if (argument == "--rounds") {
        memory.rounds = std::strtoul(argv[i], nullptr, 10);
      } else if (argument == "--gaps") {
        for (std::string_view gap : split(value)) {
          gaps.push_back(static_cast<int>(
              std::strtol(std::string(gap).c_str(), nullptr, 10)));
        }
      } else {
        for (std::string_view key : split(value)) {
          if (key == MEMORY_KEY) {
            flood_memory = true;
            continue;
          }
          const std::vector<const Scenario*> found =
              zelto::attack::find_scenarios(key);
          if (found.empty()) {
            usage();
            return 2;
          }
          chosen.insert(chosen.end(), found.begin(), found.end());
        }
      }
    } else if (!argument.empty() && argument[0] != '-') {
      const std::size_t equals = argument.find('=');
      targets.push_back(
          equals == std::string_view::npos
              ? Target{std::string(argument), std::string(argument)}
              : Target{std::string(argument.substr(0, equals)),
                       std::string(argument.substr(equals + 1))});
    } else {
      usage();
      return 2;
    }
  }
  if (targets.empty()) {
    usage();
    return 2;
  }
  if (chosen.empty() && !flood_memory) {
    for (const Scenario& scenario : zelto::attack::all_scenarios()) {
      chosen.push_back(&scenario);
    }
    flood_memory = true;
  }
  std::vector<std::string> notes;
  int status = 0;
  std::deque<std::string> names;
  if (!chosen.empty()) {
    std::printf(
        "| class | binary | attack rate | tries | answered | cut | p50 ms | "
        "p95 ms | max ms | event line | after flood ms | CPU s idle | page |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  }
  for (const Scenario* chosen_scenario : chosen) {
    for (const Scenario& scenario : with_gaps(*chosen_scenario, gaps, names)) {
      for (const Target& target : targets) {
        options.binary = target.binary;
        zelto::Result<ScenarioFigures> figures =
            zelto::attack::run_scenario(scenario, options);
        if (!figures.ok()) {
          std::fprintf(stderr, "%s: %s\n", target.label.c_str(),
                       figures.error().c_str());
          status = 1;
          continue;
        }
        print_row(scenario, target, figures.value());
        if (!figures.value().second_session.empty()) {
          notes.push_back(std::string(scenario.key) + " " + target.label +
                          ": second session under the flood: " +
                          figures.value().second_session);
        }
        if (!figures.value().after_flood_failure.empty()) {
          notes.push_back(
              std::string(scenario.key) + " " + target.label +
              ": after the flood: " + figures.value().after_flood_failure);
        }
        if (!figures.value().served_failure.empty()) {
          notes.push_back(
              std::string(scenario.key) + " " + target.label +
              ": the page after the flood: " + figures.value().served_failure);
        }
        for (const std::string& failure : figures.value().failures) {
          notes.push_back(std::string(scenario.key) + " " + target.label +
                          ": " + failure);
        }
      }
    }
  }
  if (flood_memory) {
    std::printf(
        "%s| binary | round | idle MiB | peak MiB | %lld ms after MiB | "
        "after − idle MiB | closed early |\n|---|---|---|---|---|---|---|\n",
        chosen.empty() ? "" : "\n",
        static_cast<long long>(memory.settle.count()));
    for (const Target& target : targets) {
      memory.binary = target.binary;
      zelto::Result<MemoryFigures> figures =
          zelto::attack::run_memory_flood(memory);
      if (!figures.ok()) {
        std::fprintf(stderr, "%s: memory flood: %s\n", target.label.c_str(),
                     figures.error().c_str());
        status = 1;
        continue;
      }
      print_memory(target, figures.value());
    }
  }
  if (!notes.empty()) {
    std::printf("\nNotes, and the first failures of each run:\n");
    for (const std::string& note : notes) std::printf("- %s\n", note.c_str());
  }
  return status;
}

}  // namespace

// What the tool could not do (a thread or memory it did not get) is said
// in a line, not left to terminate().
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zelto_attack: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "zelto_attack: an unknown exception\n");
  }
  return 2;
}
