#include "token-issuer/errors/errors.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace brenvix::tokenissuer::errors {
namespace {

constexpr std::array<ErrCodeInfo, 34> kTable{{
    {2000, "unknown internal error", 500},
    {2001, "not found", 404},
    {2002, "cache record is expired", 404},
    {2003, "workload connection not found", 404},
    {2004, "data was not modified", 304},
    {2105, "unsupported workload connection type", 400},
    {2106, "credential type mismatch", 400},
    {2107, "missing jwt credential", 400},
    {2108, "token expired", 400},
    {2109, "invalid token signature", 400},
    {2110, "invalid issuer", 400},
    {2111, "invalid issued-at", 400},
    {2112, "token not yet valid", 400},
    {2113, "invalid audience", 400},
    {2114, "required claim missing", 400},
    {2115, "invalid token", 400},
    {2116, "signing key not found", 400},
    {2117, "failed jwks verification", 500},
    {2118, "invalid cedar policy in workload connection configuration", 500},
    {2119, "invalid workload identity", 400},
    {2120, "invalid token claims", 400},
    {2121, "api key not found", 404},
    {2122, "missing api key credential", 400},
    {2123, "malformed api key", 400},
    {2124, "invalid api key signature", 400},
    {2125, "api key secret mismatch", 400},
    {2126, "malformed aws signed request", 400},
    {2127, "aws signed request expired", 400},
    {2128, "invalid aws sts host", 400},
    {2129, "aws sts rejected signed request", 400},
    {2130, "aws sts unavailable", 502},
    {2131, "aws account mismatch", 400},
    {2132, "unsupported aws arn resource type", 400},
    {2133, "aws sts is throttling requests, try again later", 503},
}};

static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const ErrCodeInfo& a, const ErrCodeInfo& b) {
                               return a.code < b.code;
                             }));

// One error node per row, made once, so that bare codes are sentinels.
const std::vector<brenvix::Error>& Sentinels() {
  static const std::vector<brenvix::Error> sentinels = [] {
    std::vector<brenvix::Error> v;
    v.reserve(kTable.size());
    for (const ErrCodeInfo& row : kTable) {
      v.push_back(brenvix::Error::Code({CodeDomain::kInternal, row.code}, std::string(row.error)));
    }
    return v;
  }();
  return sentinels;
}

std::size_t IndexOf(const ErrCodeInfo* row) {
  return static_cast<std::size_t>(row - kTable.data());
}

}  // namespace

const ErrCodeInfo* LookupInternal(std::int32_t code) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), code,
                             [](const ErrCodeInfo& row, std::int32_t c) { return row.code < c; });
  return it != kTable.end() && it->code == code ? &*it : nullptr;
}

std::span<const ErrCodeInfo> InternalCodeTable() { return kTable; }

std::string_view ErrCodeInternal::Error() const {
  const ErrCodeInfo* row = LookupInternal(code_);
  return row ? row->error : kTable[0].error;
}

int ErrCodeInternal::Status() const {
  const ErrCodeInfo* row = LookupInternal(code_);
  return row ? row->status_code : kTable[0].status_code;
}

brenvix::Error ErrCodeInternal::AsError() const {
  if (const ErrCodeInfo* row = LookupInternal(code_)) return Sentinels()[IndexOf(row)];
  return brenvix::Error::Code({CodeDomain::kInternal, code_}, std::string(Error()));
}

brenvix::Error ErrCodeInternal::With(std::string_view detail) const {
  std::string text(Error());
  text.append(": ").append(detail);
  return brenvix::Error::Make(std::move(text), {AsError()});
}

brenvix::Error ErrCodeInternal::Wrap(const brenvix::Error& cause) const {
  return brenvix::Error::Join(AsError(), cause);
}

std::optional<ErrCodeInternal> FindInternalCode(const brenvix::Error& err) {
  if (auto c = err.FindCode(CodeDomain::kInternal)) return ErrCodeInternal(*c);
  return std::nullopt;
}

namespace {
bool Holds(const brenvix::Error& err, std::int32_t code) {
  if (err.OwnCode() && err.OwnCode()->domain == CodeDomain::kInternal &&
      err.OwnCode()->value == code) {
    return true;
  }
  return std::any_of(err.Causes().begin(), err.Causes().end(),
                     [code](const brenvix::Error& c) { return Holds(c, code); });
}
}  // namespace

bool HasCode(const brenvix::Error& err, ErrCodeInternal code) { return Holds(err, code.code()); }

}  // namespace brenvix::tokenissuer::errors
