#include "platform/core/cpu_quota.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace brenvix {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string_view> Fields(std::string_view line, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t i = line.find(sep);
    out.push_back(line.substr(0, i));
    if (i == std::string_view::npos) return out;
    line.remove_prefix(i + 1);
  }
}

std::optional<std::int64_t> Number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool Lists(std::string_view list, std::string_view item) {
  for (std::string_view f : Fields(list, ',')) {
    if (f == item) return true;
  }
  return false;
}

// One hierarchy that holds the cpu controller: where it is mounted, which
// part of it the mount shows, and the process's cgroup in it.
struct Hierarchy {
  bool v2 = false;
  std::string mount_point;
  std::string mount_root;
  std::string cgroup;
};

// A quota of `quota` us per `period` us, in cores rounded up.
std::optional<std::size_t> Cores(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::optional<std::size_t> QuotaIn(const std::string& dir, bool v2) {
  if (v2) {
    auto text = ReadFile(dir + "/cpu.max");  // "max 100000" or "150000 100000"
    if (!text) return std::nullopt;
    std::vector<std::string_view> f = Fields(*text, ' ');
    if (f.size() != 2 || f[0] == "max") return std::nullopt;
    auto quota = Number(f[0]);
    auto period = Number(f[1]);
    return quota && period ? Cores(*quota, *period) : std::nullopt;
  }
  auto quota = ReadFile(dir + "/cpu.cfs_quota_us");  // -1 when none
  auto period = ReadFile(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  auto q = Number(*quota);
  auto p = Number(*period);
  return q && p ? Cores(*q, *p) : std::nullopt;
}

}  // namespace

std::optional<std::size_t> CgroupQuotaCores(const std::string& root) {
  auto cgroups = ReadFile(root + "/proc/self/cgroup");
  auto mounts = ReadFile(root + "/proc/self/mountinfo");
  if (!cgroups || !mounts) return std::nullopt;

  // "<id>:<controllers>:<path>": v2 is "0::<path>", v1 names its controllers.
  std::optional<std::string> v2_path, v1_path;
  for (std::string_view line : Fields(*cgroups, '\n')) {
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view id = line.substr(0, a);
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string path(line.substr(b + 1));
    if (id == "0" && controllers.empty()) {
      v2_path = path;
    } else if (Lists(controllers, "cpu")) {
      v1_path = path;
    }
  }

  // "<id> <parent> <dev> <root> <mount point> <options> [<tags>...] - <type> <source> <super
  // options>"
  std::vector<Hierarchy> found;
  for (std::string_view line : Fields(*mounts, '\n')) {
    std::vector<std::string_view> f = Fields(line, ' ');
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 3 >= f.size()) continue;
    std::string_view type = f[dash + 1];
    Hierarchy h{false, std::string(f[4]), std::string(f[3]), ""};
    if (type == "cgroup2" && v2_path) {
      h.v2 = true;
      h.cgroup = *v2_path;
    } else if (type == "cgroup" && v1_path && Lists(f[dash + 3], "cpu")) {
      h.cgroup = *v1_path;
    } else {
      continue;
    }
    // The mount shows the hierarchy from its root down: the process's
    // cgroup lies below that root, or the mount is of another cgroup.
    if (h.mount_root != "/") {
      if (!h.cgroup.starts_with(h.mount_root)) continue;
      h.cgroup.erase(0, h.mount_root.size());
    }
    found.push_back(std::move(h));
  }

  // The smallest quota on the way from the process's cgroup up to the
  // top of what the mount shows: each ancestor's limit holds too.
  std::optional<std::size_t> least;
  for (const Hierarchy& h : found) {
    std::string rel = h.cgroup;
    while (true) {
      while (rel.ends_with('/')) rel.pop_back();
      const std::string dir = root + h.mount_point + rel;
      if (auto cores = QuotaIn(dir, h.v2); cores && (!least || *cores < *least)) least = cores;
      if (rel.empty()) break;
      rel.erase(rel.rfind('/'));
    }
  }
  return least;
}

}  // namespace brenvix
