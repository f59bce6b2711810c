/*
 * Captures log lines in memory so that tests can look them up by message and read their attributes
 * as text. Constructing a CapturedLogs installs a handler as the process logger, and destroying it
 * puts the previous logger back. Handlers derived from the first one append to the same vector, so
 * lines from child loggers land in one list in the order they were handled.
 */
#include "token-issuer/conjurmapper/test_logs.h"

#include <mutex>
#include <variant>

namespace brenvix::conjurmapper::testing {
namespace {

class Capturing final : public logging::Handler {
 public:
  Capturing(std::shared_ptr<std::vector<LogLine>> lines, std::vector<logging::Attr> attrs)
      : lines_(std::move(lines)), attrs_(std::move(attrs)) {}
  bool Enabled(const Context&, logging::Level) const override { return true; }
  void Handle(const Context&, const logging::Record& r) const override {
    LogLine line{r.level, r.message, attrs_};
    line.attrs.insert(line.attrs.end(), r.attrs.begin(), r.attrs.end());
    std::lock_guard lock(mu_);
    lines_->push_back(std::move(line));
  }
  std::shared_ptr<const logging::Handler> WithAttrs(
      std::vector<logging::Attr> attrs) const override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<Capturing>(lines_, std::move(all));
  }
  // The group name is dropped, so keys from a grouped logger are stored without a prefix.
  std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
    return std::make_shared<Capturing>(lines_, attrs_);
  }

 private:
  // Shared by all instances, because derived handlers push into the same vector and a mutex per
  // handler would not exclude the others.
  static inline std::mutex mu_;
  std::shared_ptr<std::vector<LogLine>> lines_;
  std::vector<logging::Attr> attrs_;
};

}  // namespace

std::string LogLine::Get(const std::string& key) const {
  // Searching from the back lets a line's own attribute win over the logger's attribute of the
  // same key.
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    if (it->key != key) continue;
    const auto& v = it->value.get();
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    return "<other>";
  }
  return "<absent>";
}

CapturedLogs::CapturedLogs()
    : lines_(std::make_shared<std::vector<LogLine>>()), previous_(logging::GetLogger()) {
  logging::SetLogger(
      logging::Logger(std::make_shared<Capturing>(lines_, std::vector<logging::Attr>{})));
}

CapturedLogs::~CapturedLogs() { logging::SetLogger(previous_); }

std::vector<LogLine> CapturedLogs::With(const std::string& message) const {
  std::vector<LogLine> out;
  for (const LogLine& l : *lines_) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

}  // namespace brenvix::conjurmapper::testing
