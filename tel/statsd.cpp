/*
 * Formats each metric as one text line and hands it to the kernel as a datagram on a connected,
 * non-blocking UDP socket. New checks the options, resolves the address and connects before a
 * client exists. The typed methods only convert their value and pick a type code; they meet in
 * Send, which has Line build the text and then writes it under mu_. The options and joined tags
 * stay fixed after construction, so Line reads them without the lock, while a negative fd_ marks a
 * closed client.
 */
#include "tel/statsd.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace brenvix::tel {
namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

struct HostPort {
  std::string host;
  std::string port;
};

// "[::1]:8125" gives "::1" and "8125", and ":8125" gives localhost. "::1:8125" is refused, because
// splitting at the last colon leaves a host that still holds colons.
Result<HostPort> SplitHostPort(std::string_view addr) {
  HostPort hp;
  if (addr.starts_with('[')) {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Failf("address {}: missing port", addr);
    }
    hp.host = std::string(addr.substr(1, close - 1));
    hp.port = std::string(addr.substr(close + 2));
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Failf("address {}: missing port", addr);
    hp.host = std::string(addr.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) {
      return Failf("address {}: too many colons", addr);
    }
    hp.port = std::string(addr.substr(colon + 1));
  }
  // The digit check comes first because atoi stops quietly at the first other character: "81x"
  // would read as 81.
  if (hp.port.empty() || hp.port.find_first_not_of("0123456789") != std::string::npos ||
      std::atoi(hp.port.c_str()) > 65535) {
    return Failf("address {}: invalid port", addr);
  }
  if (hp.host.empty()) hp.host = "localhost";
  return hp;
}

// These characters delimit the fields of a line or separate lines within a datagram, so one inside
// a name would change how the agent parses it.
bool ValidName(std::string_view name) {
  return !name.empty() && name.find_first_of(":|@#,\n\r") == std::string_view::npos;
}

// Colons are allowed here, as tags have the form "key:value". An empty tag passes too, and the
// callers skip it.
bool ValidTag(std::string_view tag) {
  return tag.find_first_of("|,\n\r") == std::string_view::npos;
}

}  // namespace

// The default format is already the shortest that reads back, but turns to an exponent for very
// large or small values. Those are printed again in fixed form: 1e-05 becomes
// "0.00001000000000000", then "0.00001".
std::string FormatMetricValue(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of("eE") == std::string::npos) return s;
  s = fmt::format("{:.17f}", v);
  // Drop the trailing zeros of the fixed form.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    // The dot stops the loop above, so the zeros of a whole number survive: 1e+20 keeps all
    // twenty.
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

Result<std::unique_ptr<StatsdClient>> StatsdClient::New(Options options) {
  std::string addr = options.addr;
  if (addr.empty()) {
    addr = EnvOr("DD_AGENT_HOST", "localhost") + ":" + EnvOr("DD_DOGSTATSD_PORT", "8125");
  }
  for (const std::string& t : options.tags) {
    if (!ValidTag(t)) return Failf("invalid tag \"{}\"", t);
  }
  if (options.name_space.find_first_of(":|@#,\n\r") != std::string::npos) {
    return Failf("invalid namespace \"{}\"", options.name_space);
  }
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res); rc != 0) {
    return Failf("lookup {}: {}", hp->host, ::gai_strerror(rc));
  }
  // Frees the address list on every return from here on.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  int fd = -1;
  std::string last_error = "no address";
  // Takes the first address that connects. For UDP this only fixes the peer and sends nothing, so
  // success does not mean an agent is listening.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    // Saved before close, which may overwrite errno.
    last_error = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) return Failf("dial udp {}: {}", addr, last_error);
  return std::unique_ptr<StatsdClient>(new StatsdClient(fd, std::move(options)));
}

// Joined once here so that each send appends a single string: {"a", "", "b"} becomes "a,b".
StatsdClient::StatsdClient(int fd, Options options) : fd_(fd), options_(std::move(options)) {
  for (const std::string& t : options_.tags) {
    if (t.empty()) continue;
    if (!global_tags_.empty()) global_tags_ += ',';
    global_tags_ += t;
  }
}

StatsdClient::~StatsdClient() {
  if (fd_ >= 0) ::close(fd_);
}

// With namespace "app.", global tag "env:e" and tag "k:v", a count of 3 for "hits" gives
// "app.hits:3|c|#env:e,k:v". Without tags the "|#" is left out too.
Result<std::string> StatsdClient::Line(std::string_view name, std::string_view value,
                                       std::string_view type,
                                       const std::vector<std::string>& tags) const {
  if (!ValidName(name)) return Failf("statsd: invalid metric name \"{}\"", name);
  std::string line;
  line.reserve(options_.name_space.size() + name.size() + value.size() + global_tags_.size() + 32);
  line.append(options_.name_space).append(name).append(":").append(value).append("|").append(type);
  bool first = true;
  auto add = [&](std::string_view t) {
    line.append(first ? "|#" : ",").append(t);
    first = false;
  };
  if (!global_tags_.empty()) add(global_tags_);
  for (const std::string& t : tags) {
    if (t.empty()) continue;
    if (!ValidTag(t)) return Failf("statsd: invalid tag \"{}\"", t);
    add(t);
  }
  return line;
}

Status StatsdClient::Send(std::string_view name, std::string_view value, std::string_view type,
                          const std::vector<std::string>& tags) {
  auto line = Line(name, value, type, tags);
  if (!line) return Fail(line.error());
  // Held across the send, so that Close cannot release the descriptor number for reuse while it is
  // being written to.
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Failf("statsd: client is closed");
  // On a connected UDP socket, a refusal usually reports an earlier datagram that found no
  // listener.
  if (::send(fd_, line->data(), line->size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    // No agent listening, or a full buffer: metrics are best effort.
    if (errno == ECONNREFUSED || errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      return {};
    }
    return Failf("statsd: write: {}", std::strerror(errno));
  }
  return {};
}

Status StatsdClient::Count(std::string_view name, std::int64_t value,
                           const std::vector<std::string>& tags) {
  // Formatted as an integer, since a double would lose digits above 2^53.
  return Send(name, std::to_string(value), "c", tags);
}

Status StatsdClient::Gauge(std::string_view name, double value,
                           const std::vector<std::string>& tags) {
  return Send(name, FormatMetricValue(value), "g", tags);
}

Status StatsdClient::Distribution(std::string_view name, double value,
                                  const std::vector<std::string>& tags) {
  return Send(name, FormatMetricValue(value), "d", tags);
}

Status StatsdClient::Timing(std::string_view name, Duration value,
                            const std::vector<std::string>& tags) {
  // 1,500,000 ticks become "1.5" milliseconds; the divisor fits a Duration that counts
  // nanoseconds.
  return Send(name, FormatMetricValue(static_cast<double>(value.count()) / 1e6), "ms", tags);
}

Status StatsdClient::Flush() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Failf("statsd: client is closed");
  return {};
}

Status StatsdClient::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return Failf("statsd: client is already closed");
  ::close(fd_);
  // Makes later sends fail and keeps the destructor from closing the descriptor again.
  fd_ = -1;
  return {};
}

}  // namespace brenvix::tel
