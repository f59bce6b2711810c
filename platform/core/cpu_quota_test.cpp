/*
 * Runs the quota reader against made-up trees of proc and cgroup files. Each table row maps
 * absolute paths to file texts; a Tree writes them under a fresh temporary directory, whose path
 * goes in as the root, so the host's own cgroups play no part. The two mount constants supply the
 * mountinfo lines that tie those paths to a v2 or v1 hierarchy.
 */
#include "platform/core/cpu_quota.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace brenvix {
namespace {

namespace fs = std::filesystem;

// A tree of /proc/self and cgroup files for one case, removed afterwards.
class Tree {
 public:
  // The process id and the counter keep apart the trees of test processes running at once and
  // those within one process.
  explicit Tree(const std::map<std::string, std::string>& files)
      : root_(fs::temp_directory_path() /
              ("cpu-quota-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    for (const auto& [path, text] : files) {
      // The leading slash must go: joining an absolute path would replace root_ and aim at the
      // real /proc or /sys.
      fs::path p = root_ / path.substr(1);
      fs::create_directories(p.parent_path());
      // The temporary stream closes with the statement, so the text is written out before the
      // reader opens the file.
      std::ofstream(p) << text;
    }
  }
  ~Tree() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }

 private:
  static inline int next_ = 0;
  fs::path root_;
};

// The mount root is /, so the cgroup path is appended whole to /sys/fs/cgroup.
constexpr std::string_view kV2Mount =
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
// Both lines have type cgroup; only the first lists cpu as a whole item, which cpuset does not
// match.
constexpr std::string_view kV1Mount =
    "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "34 25 0:30 / /sys/fs/cgroup/cpuset rw,nosuid shared:10 - cgroup cgroup rw,cpuset\n";

// A parent's quota wins when it is the smaller: max, 4 and 8 cores give 4. Rounding up makes
// 150000 per 100000 two cores and 20000 per 100000 one. In the container row the mount root
// /docker/abc is cut from the cgroup, which leaves the mount point itself to read.
TEST(CgroupQuotaCores, ReadsTheSmallestQuotaOnTheWayUp) {
  const std::string mounts =
      "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n" + std::string(kV2Mount);
  const struct {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::size_t> want;
  } cases[] = {
      {"v2, a quota of one and a half cores",
       {{"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo", mounts},
        {"/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "150000 100000\n"}},
       2},
      {"v2, the limit on a parent",
       {{"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo", mounts},
        {"/sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/kubepods/cpu.max", "800000 100000\n"}},
       4},
      {"v2, less than a core",
       {{"/proc/self/cgroup", "0::/c\n"},
        {"/proc/self/mountinfo", mounts},
        {"/sys/fs/cgroup/c/cpu.max", "20000 100000\n"}},
       1},
      {"v2, no limit",
       {{"/proc/self/cgroup", "0::/c\n"},
        {"/proc/self/mountinfo", mounts},
        {"/sys/fs/cgroup/c/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v1, the cpu controller beside cpuacct",
       {{"/proc/self/cgroup", "5:cpuset:/\n4:cpu,cpuacct:/docker/abc\n0::/\n"},
        {"/proc/self/mountinfo", std::string(kV1Mount)},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 in a container: the mount shows the process's own cgroup",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/proc/self/mountinfo",
         "33 25 0:29 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1, no limit",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
        {"/proc/self/mountinfo", std::string(kV1Mount)},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"no cgroup file system mounted",
       {{"/proc/self/cgroup", "0::/c\n"},
        {"/proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"}},
       std::nullopt},
      {"a quota that does not read",
       {{"/proc/self/cgroup", "0::/c\n"},
        {"/proc/self/mountinfo", mounts},
        {"/sys/fs/cgroup/c/cpu.max", "lots 100000\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(c.files);
    EXPECT_EQ(CgroupQuotaCores(tree.root()), c.want);
  }
}

}  // namespace
}  // namespace brenvix
