#include "http/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace zelto::http {
namespace {

TEST(DescriptorLimit, WantedSoftLimitIsTheHardOneWithinWhatTheSystemTakes) {
  struct Case {
    rlim_t hard;
    rlim_t system_most;
    rlim_t wanted;
  };
  // Darwin's hard limit is often infinite, its soft limit at most
  // OPEN_MAX (10240) and kern.maxfilesperproc; Linux's bound is the hard
  // limit alone.
  const std::vector<Case> cases = {
      {RLIM_INFINITY, 10240, 10240},
      {1'048'576, 10240, 10240},
      {4096, 10240, 4096},
      {1'048'576, RLIM_INFINITY, 1'048'576},
      {RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hard << " " << c.system_most);
    EXPECT_EQ(wanted_soft_limit(c.hard, c.system_most), c.wanted);
  }
}

// A system that refuses soft limits above `allowed` with `error`, as xnu
// does above kern.maxfilesperproc with EINVAL; it records what was asked.
struct RefusingSystem {
  rlim_t allowed;
  int error;
  std::vector<rlim_t> asked{};

  int operator()(rlim_t soft) {
    asked.push_back(soft);
    return soft <= allowed ? 0 : error;
  }
};

TEST(DescriptorLimit, RefusedWithEinvalTriesLowerUntilTaken) {
  RefusingSystem system{3000, EINVAL};
  const rlim_t raised = raise_soft_limit(
      256, 10240, [&system](rlim_t soft) { return system(soft); });
  EXPECT_LE(raised, 3000U);
  // Within half of what the system allows, in a few tries.
  EXPECT_GT(raised, 256 + (3000 - 256) / 2);
  EXPECT_LE(system.asked.size(), 4U);
  EXPECT_EQ(system.asked.front(), 10240U);
}

TEST(DescriptorLimit, OtherRefusalsAndNothingToRaiseKeepTheLimit) {
  struct Case {
    const char* name;
    RefusingSystem system;
    rlim_t current;
    rlim_t raised;
    bool asked_once;
  };
  std::vector<Case> cases = {
      {"EPERM", {0, EPERM}, 256, 256, true},
      {"taken at once", {RLIM_INFINITY, EINVAL}, 256, 10240, true},
      {"already there", {0, EINVAL}, 10240, 10240, false},
      {"refused all the way down", {0, EINVAL}, 256, 256, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raise_soft_limit(c.current, 10240,
                               [&c](rlim_t soft) { return c.system(soft); }),
              c.raised);
    if (c.asked_once) {
      EXPECT_EQ(c.system.asked.size(), 1U);
    }
  }
  EXPECT_TRUE(cases[2].system.asked.empty()) << "nothing to raise";
  EXPECT_GT(cases[3].system.asked.size(), 1U) << "tried lower each time";
}

}  // namespace
}  // namespace zelto::http
