/*
 * Collects log records in memory so that tests can search them. Loggers made by CaptureLog::Logger
 * write through a Handler into a State shared by pointer, and the query methods work on copies
 * taken under its mutex, so logging may go on in other threads meanwhile.
 */
#include "token-issuer/servertools/testing/capture_log.h"

#include "platform/core/testing/eventually.h"

namespace brenvix::servertools::testing {

// Held by shared pointer in the CaptureLog and in each handler, so a logger may outlive the
// CaptureLog that made it.
struct CaptureLog::State {
  std::mutex mu;
  std::vector<CapturedRecord> records;
};

namespace {

class Handler : public logging::Handler {
 public:
  Handler(std::shared_ptr<CaptureLog::State> state, std::vector<logging::Attr> attrs)
      : state_(std::move(state)), attrs_(std::move(attrs)) {}
  bool Enabled(const Context&, logging::Level) const override { return true; }
  void Handle(const Context& ctx, const logging::Record& r) const override {
    // The order matters to Find, where the last match wins: the logger's attributes, then the
    // record's, then the request id from the context.
    CapturedRecord c{r.level, r.message, attrs_};
    c.attrs.insert(c.attrs.end(), r.attrs.begin(), r.attrs.end());
    if (const auto* id = ctx.ValueAs<std::string>(logging::kRequestIDKey)) {
      c.attrs.push_back({"request-id", *id});
    }
    std::lock_guard lock(state_->mu);
    state_->records.push_back(std::move(c));
  }
  std::shared_ptr<const logging::Handler> WithAttrs(
      std::vector<logging::Attr> attrs) const override {
    std::vector<logging::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    // The new handler shares the same State, so records of derived loggers land in the same list.
    return std::make_shared<Handler>(state_, std::move(all));
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
    // The group name is dropped: keys inside a group are stored without a prefix.
    return std::make_shared<Handler>(state_, attrs_);
  }

 private:
  std::shared_ptr<CaptureLog::State> state_;
  std::vector<logging::Attr> attrs_;
};

const logging::Value* Find(const CapturedRecord& r, std::string_view key) {
  const logging::Value* found = nullptr;
  for (const logging::Attr& a : r.attrs) {
    // No break, so a later attribute overrides an earlier one: with a=1 from the logger and a=2
    // from the record, the result points to 2. The pointer is valid only while `r` lives.
    if (a.key == key) found = &a.value;
  }
  return found;
}

}  // namespace

std::optional<std::string> CapturedRecord::Text(std::string_view key) const {
  const logging::Value* v = Find(*this, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v->get())) return *s;
  // An attribute of another type also gives nullopt; Has tells it apart from an absent one.
  return std::nullopt;
}

std::optional<std::int64_t> CapturedRecord::Int(std::string_view key) const {
  const logging::Value* v = Find(*this, key);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v->get())) return *i;
  return std::nullopt;
}

bool CapturedRecord::Has(std::string_view key) const { return Find(*this, key) != nullptr; }

CaptureLog::CaptureLog() : state_(std::make_shared<State>()) {}

logging::Logger CaptureLog::Logger() const {
  return logging::Logger(std::make_shared<Handler>(state_, std::vector<logging::Attr>{}));
}

std::vector<CapturedRecord> CaptureLog::Records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<CapturedRecord> CaptureLog::WithMessage(std::string_view message) const {
  std::vector<CapturedRecord> out;
  for (CapturedRecord& r : Records()) {
    // Moving is fine here, since Records() returned a copy.
    if (r.message == message) out.push_back(std::move(r));
  }
  return out;
}

std::vector<CapturedRecord> CaptureLog::WaitFor(std::string_view message, int count) const {
  std::vector<CapturedRecord> found;
  Eventually([&] {
    // Each try searches afresh, so `found` holds the last try's matches even when the wait gives
    // up.
    found = WithMessage(message);
    return static_cast<int>(found.size()) >= count;
  });
  return found;
}

void CaptureLog::Clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace brenvix::servertools::testing
