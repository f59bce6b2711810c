// The shape every family of the service's error codes shares: a table of
// rows (code, message, HTTP status) and a code type over it that is itself
// an error value. A family defines its domain and names its table:
//
//   struct InternalCodes {
//     static constexpr CodeDomain kDomain{"internal"};
//     static std::span<const ErrCodeInfo> Table();  // ascending by code
//   };
//   using ErrCodeInternal = ErrCodeOf<InternalCodes>;
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/no_destructor.h"

namespace brenvix::tokenissuer::errors {

// One row of a code table.
struct ErrCodeInfo {
  std::int32_t code;
  std::string_view error;  // the code's message
  int status_code;         // HTTP status
};

// For a family's static_assert: each row's code above the one before.
constexpr bool AscendingByCode(std::span<const ErrCodeInfo> rows) {
  return std::adjacent_find(rows.begin(), rows.end(),
                            [](const ErrCodeInfo& a, const ErrCodeInfo& b) {
                              return a.code >= b.code;
                            }) == rows.end();
}

// A code of `Family`. Converted to brenvix::Error it is a bare code (its
// text is its message, its domain the family's). A code without a row reads
// as the table's first row in message and status but keeps its own number.
template <typename Family>
class ErrCodeOf {
 public:
  constexpr explicit ErrCodeOf(std::int32_t code) : code_(code) {}
  constexpr std::int32_t code() const { return code_; }

  // The row of `code`, or nullptr.
  static const ErrCodeInfo* Lookup(std::int32_t code) {
    const std::span<const ErrCodeInfo> table = Family::Table();
    auto it = std::lower_bound(table.begin(), table.end(), code,
                               [](const ErrCodeInfo& row, std::int32_t c) { return row.code < c; });
    return it != table.end() && it->code == code ? &*it : nullptr;
  }

  // The first code of this family in `err`'s chain (depth first, causes in
  // order).
  static std::optional<ErrCodeOf> FindIn(const brenvix::Error& err) {
    if (auto c = err.FindCode(Family::kDomain)) return ErrCodeOf(*c);
    return std::nullopt;
  }

  // The row's message.
  std::string_view Error() const { return Row().error; }
  std::string_view String() const { return Error(); }
  // The row's HTTP status.
  int Status() const { return Row().status_code; }

  // The bare code as an error. Codes with a row give the same error node
  // every time, so Error::Is works against them as against sentinels.
  brenvix::Error AsError() const {
    if (const ErrCodeInfo* row = Lookup(code_)) {
      return Sentinels()[static_cast<std::size_t>(row - Family::Table().data())];
    }
    return brenvix::Error::Code({&Family::kDomain, code_}, std::string(Error()));
  }
  operator brenvix::Error() const { return AsError(); }  // NOLINT: codes are errors

  // "<message>: <detail>", carrying this code (the detail is plain text).
  brenvix::Error With(std::string_view detail) const {
    std::string text(Error());
    text.append(": ").append(detail);
    return brenvix::Error::Make(std::move(text), {AsError()});
  }
  // "<message>: <cause>", carrying this code first and then `cause`.
  brenvix::Error Wrap(const brenvix::Error& cause) const {
    return brenvix::Error::Join(AsError(), cause);
  }

  friend constexpr bool operator==(ErrCodeOf, ErrCodeOf) = default;

 private:
  const ErrCodeInfo& Row() const {
    const ErrCodeInfo* row = Lookup(code_);
    return row ? *row : Family::Table().front();
  }

  // One error node per row, made once and never destroyed (detached tasks
  // may still raise codes while the process exits).
  static const std::vector<brenvix::Error>& Sentinels() {
    static const NoDestructor<std::vector<brenvix::Error>> sentinels([] {
      std::vector<brenvix::Error> v;
      v.reserve(Family::Table().size());
      for (const ErrCodeInfo& row : Family::Table()) {
        v.push_back(brenvix::Error::Code({&Family::kDomain, row.code}, std::string(row.error)));
      }
      return v;
    }());
    return *sentinels;
  }

  std::int32_t code_;
};

// True if `err`'s chain holds `code` anywhere, not only as its first code.
template <typename Family>
bool HasCode(const brenvix::Error& err, ErrCodeOf<Family> code) {
  const std::optional<ErrorCodeValue>& own = err.OwnCode();
  if (own && own->domain == &Family::kDomain && own->value == code.code()) return true;
  return std::any_of(err.Causes().begin(), err.Causes().end(),
                     [code](const brenvix::Error& c) { return HasCode(c, code); });
}

}  // namespace brenvix::tokenissuer::errors

template <typename Family>
struct fmt::formatter<brenvix::tokenissuer::errors::ErrCodeOf<Family>>
    : fmt::formatter<std::string_view> {
  auto format(brenvix::tokenissuer::errors::ErrCodeOf<Family> c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.Error(), ctx);
  }
};
