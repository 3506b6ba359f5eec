#include "server/thumbnail_service.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace pelmor::server {
namespace {

// Thumbnails are made by at most one worker per core the server may use: a
// server pinned to one core (taskset, a container's CPU set) must not count
// the machine's cores.
TEST(UsableCores, FollowsTheAffinityNotTheMachine) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int first = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &before)) first = cpu;
  ASSERT_GE(first, 0);

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = UsableCores();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace pelmor::server
