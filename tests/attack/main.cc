// zelto_attack: runs the hostile-client classes against one or more built
// zelto-native binaries and prints, per class and binary, the attack rate
// reached and what the browser-like client got. Linux-only.
//
//   zelto_attack [--seconds S] [--load X] [--only KEY,KEY...] [LABEL=]BINARY...
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "attack.h"

namespace {

using zelto::attack::RunOptions;
using zelto::attack::Scenario;
using zelto::attack::ScenarioFigures;

struct Target {
  std::string label;
  std::string binary;
};

void usage() {
  std::fprintf(stderr,
               "usage: zelto_attack [--seconds S] [--load X] "
               "[--only KEY,KEY...] [LABEL=]BINARY...\nkeys:");
  for (const Scenario& scenario : zelto::attack::all_scenarios()) {
    std::fprintf(stderr, " %.*s", static_cast<int>(scenario.key.size()),
                 scenario.key.data());
  }
  std::fprintf(stderr, "\n");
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
  std::printf("| %.*s | %s | %s | %zu | %.1f %% | %.1f | %.1f | %.1f | %s |\n",
              static_cast<int>(scenario.name.size()), scenario.name.data(),
              target.label.c_str(), rate.c_str(), figures.tries, answered,
              zelto::attack::quantile(figures.latencies, 0.5),
              zelto::attack::quantile(figures.latencies, 0.95),
              figures.latencies.empty() ? 0.0 : figures.latencies.back(),
              event.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  RunOptions options;
  std::vector<const Scenario*> chosen;
  std::vector<Target> targets;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if ((argument == "--seconds" || argument == "--load" ||
         argument == "--only") &&
        i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (argument == "--seconds") {
        options.duration = std::chrono::milliseconds(
            static_cast<long>(std::strtod(argv[i], nullptr) * 1000));
      } else if (argument == "--load") {
        options.load = std::strtod(argv[i], nullptr);
      } else {
        for (std::string_view key : split(value)) {
          const Scenario* scenario = zelto::attack::find_scenario(key);
          if (scenario == nullptr) {
            usage();
            return 2;
          }
          chosen.push_back(scenario);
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
  if (chosen.empty()) {
    for (const Scenario& scenario : zelto::attack::all_scenarios()) {
      chosen.push_back(&scenario);
    }
  }
  std::printf(
      "| class | binary | attack rate | tries | answered | p50 ms | p95 ms | "
      "max ms | event line |\n|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> notes;
  int status = 0;
  for (const Scenario* scenario : chosen) {
    for (const Target& target : targets) {
      options.binary = target.binary;
      zelto::Result<ScenarioFigures> figures =
          zelto::attack::run_scenario(*scenario, options);
      if (!figures.ok()) {
        std::fprintf(stderr, "%s: %s\n", target.label.c_str(),
                     figures.error().c_str());
        status = 1;
        continue;
      }
      print_row(*scenario, target, figures.value());
      if (!figures.value().second_session.empty()) {
        notes.push_back(std::string(scenario->key) + " " + target.label +
                        ": second session under the flood: " +
                        figures.value().second_session);
      }
      for (const std::string& failure : figures.value().failures) {
        notes.push_back(std::string(scenario->key) + " " + target.label + ": " +
                        failure);
      }
    }
  }
  if (!notes.empty()) {
    std::printf("\nNotes, and the first failures of each run:\n");
    for (const std::string& note : notes) std::printf("- %s\n", note.c_str());
  }
  return status;
}
