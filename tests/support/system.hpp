#pragma once
// Facts about this machine's processes and ports that several tests check.
#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace norva::test {

// A loopback port that was free a moment ago.
uint16_t free_port();

// The children of `parent` with their states as /proc reports them ('Z' for a zombie).
std::vector<std::pair<pid_t, char>> children_of(pid_t parent);

// Children of this process that have ended but were never reaped.
int zombie_children();

}  // namespace norva::test
