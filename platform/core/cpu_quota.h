// The CPU time a cgroup grants the process (a container's CPU limit),
// which its CPU affinity does not show: a process limited to two cores'
// worth of time may still run on every core of the host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace brenvix {

// The quota of the process's cgroup and its ancestors, the smallest, in
// cores rounded up (150000 us per 100000 us is 2); nullopt where none is
// set or it cannot be read. Reads cgroup v2's cpu.max and v1's
// cpu.cfs_quota_us where /proc/self/mountinfo shows them mounted. `root`
// is put before every path read (tests give a tree of their own).
std::optional<std::size_t> CgroupQuotaCores(const std::string& root = "");

}  // namespace brenvix
