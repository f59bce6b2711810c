/*
 * Samples the process's own resource use from getrusage, /proc and the allocator, and sends it as
 * gauges each time a timer fires. A first sample is taken at construction as the baseline; each
 * report then sends CPU time and context switches as differences from the previous sample, and
 * memory, threads, descriptors and uptime as they stand. The timer's callback shares ownership of
 * the state holding that previous sample. Sending is best effort: a failed sample skips the
 * report, and errors from the client are ignored.
 */
#include "tel/runtime_metrics.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

namespace brenvix::tel {
namespace {

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

Result<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return Failf("open {}", path);
  // Reads to the end of the stream instead of asking for the size first, because files under /proc
  // report a size of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses), numbered as in proc(5): field 3 is the first.
Result<std::vector<std::string_view>> StatFields(std::string_view stat) {
  // The last parenthesis is the one that ends the name: in "42 (a) b) S 1" the fields begin at S,
  // where a search from the left would stop inside the name.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Failf("/proc/self/stat: no command name");
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    // The fields are views into the caller's text, which must stay alive while they are used.
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

Result<std::int64_t> StatField(const std::vector<std::string_view>& fields, std::size_t number) {
  // Field 3 sits at index 0, so field 20 is at index 17. A number below 3 wraps round to a huge
  // index, which the range check then refuses.
  const std::size_t at = number - 3;
  std::int64_t v = 0;
  if (at >= fields.size()) return Failf("/proc/self/stat: no field {}", number);
  const std::string_view f = fields[at];
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  // The whole field has to be a number; "12x" is refused rather than read as 12.
  if (ec != std::errc() || end != f.data() + f.size()) {
    return Failf("/proc/self/stat: field {} is not a number", number);
  }
  return v;
}

Result<std::int64_t> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return Failf("open /proc/self/fd");
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory's own descriptor
}

void ReadHeap(RuntimeSample& s) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = ::mallinfo2();
  // Large blocks that malloc maps directly are not part of the arena figures, so they are added to
  // both the used and the total size.
  s.heap_used_bytes = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  s.heap_total_bytes = static_cast<std::int64_t>(mi.arena + mi.hblkhd);
#else
  (void)s;
#endif
}

}  // namespace

// All or nothing: if any source cannot be read, the caller gets an error and no partly filled
// sample.
Result<RuntimeSample> ReadRuntimeSample() {
  RuntimeSample s;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return Failf("getrusage failed");
  s.cpu_user_seconds = Seconds(ru.ru_utime);
  s.cpu_system_seconds = Seconds(ru.ru_stime);
  s.voluntary_switches = ru.ru_nvcsw;
  s.involuntary_switches = ru.ru_nivcsw;

  auto stat = ReadFile("/proc/self/stat");
  if (!stat) return Fail(stat.error());
  auto fields = StatFields(*stat);
  if (!fields) return Fail(fields.error());
  // In proc(5) field 20 is the thread count, 22 the start time in clock ticks since boot, and 24
  // the resident size in pages.
  auto threads = StatField(*fields, 20);
  auto start_ticks = StatField(*fields, 22);
  auto rss_pages = StatField(*fields, 24);
  for (const auto* r : {&threads, &start_ticks, &rss_pages}) {
    if (!*r) return Fail(r->error());
  }
  s.threads = *threads;
  s.rss_bytes = *rss_pages * ::sysconf(_SC_PAGESIZE);
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // Time since boot less the start time, also counted from boot. With 5000 s since boot, a start
  // at tick 200000 and 100 ticks a second, the uptime is 5000 - 2000 = 3000 s.
  s.uptime_seconds =
      static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9 -
      static_cast<double>(*start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));

  auto fds = CountOpenFds();
  if (!fds) return Fail(fds.error());
  s.open_fds = *fds;
  ReadHeap(s);
  return s;
}

const std::vector<std::string>& RuntimeMetrics::Names() {
  // The order must match the values array in Report, which pairs the two by index.
  static const std::vector<std::string> names = {
      "runtime.cpp.cpu.time.user",
      "runtime.cpp.cpu.time.sys",
      "runtime.cpp.cpu.percent",
      "runtime.cpp.cpu.ctx_switch.voluntary",
      "runtime.cpp.cpu.ctx_switch.involuntary",
      "runtime.cpp.mem.rss",
      "runtime.cpp.mem.heap_used",
      "runtime.cpp.mem.heap_total",
      "runtime.cpp.thread_count",
      "runtime.cpp.fd.open",
      "runtime.cpp.process.uptime",
  };
  return names;
}

struct RuntimeMetrics::State {
  // Held by reference, so the clock must outlive this state.
  Clock& clock;
  std::shared_ptr<StatsdClient> client;
  Sampler sample;
  // The previous report's sample (ticks never overlap, so only the tick
  // touches these once the timer runs).
  std::optional<RuntimeSample> last;
  TimePoint last_at;

  static std::shared_ptr<State> Make(Clock& clock, std::shared_ptr<StatsdClient> client,
                                     Sampler sample) {
    // State has no constructor; the arguments fill its fields in the order of declaration, so the
    // fields cannot be reordered alone.
    auto s = std::make_shared<State>(clock, std::move(client), std::move(sample));
    // The first report's times count from here.
    if (auto first = s->sample()) s->last = *first;
    s->last_at = clock.Now();
    return s;
  }

  void Report() {
    auto now_sample = sample();
    if (!now_sample) return;  // best effort: the next report tries again
    const TimePoint now = clock.Now();
    const RuntimeSample& s = *now_sample;
    // Without an earlier sample the current one is compared with itself, so the differences are 0.
    const RuntimeSample prev = last.value_or(s);
    // Used for the CPU percentage: 0.5 s user and 0.25 s system over 10 s give 7.5. Several busy
    // threads can push it above 100.
    const double wall = std::chrono::duration<double>(now - last_at).count();
    const double user = s.cpu_user_seconds - prev.cpu_user_seconds;
    const double sys = s.cpu_system_seconds - prev.cpu_system_seconds;
    const double values[] = {
        user,
        sys,
        wall > 0 ? (user + sys) * 100 / wall : 0,
        static_cast<double>(s.voluntary_switches - prev.voluntary_switches),
        static_cast<double>(s.involuntary_switches - prev.involuntary_switches),
        static_cast<double>(s.rss_bytes),
        static_cast<double>(s.heap_used_bytes),
        static_cast<double>(s.heap_total_bytes),
        static_cast<double>(s.threads),
        static_cast<double>(s.open_fds),
        s.uptime_seconds,
    };
    const std::vector<std::string>& names = Names();
    static const std::vector<std::string> kNoTags;
    for (std::size_t i = 0; i < names.size(); ++i)
      (void)client->Gauge(names[i], values[i], kNoTags);
    // Reached only after a successful sample, so the report that follows a failed one covers the
    // whole time since the last success.
    last = s;
    last_at = now;
  }
};

// The timer's callback copies state_, so state_ has to be initialised before timer_.
RuntimeMetrics::RuntimeMetrics(Clock& clock, std::shared_ptr<StatsdClient> client,
                               Duration interval, Sampler sample)
    : state_(State::Make(clock, std::move(client), std::move(sample))),
      timer_(clock, interval, [state = state_] { state->Report(); }) {}

RuntimeMetrics::~RuntimeMetrics() { Stop(); }

void RuntimeMetrics::Stop() { timer_.Stop(); }

}  // namespace brenvix::tel
