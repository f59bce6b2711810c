#include "token-issuer/conjurshared/errcode.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "platform/core/no_destructor.h"

namespace brenvix::conjurshared {
namespace {

constexpr std::array<ErrCodeInfo, 16> kTable{{
    {6000, "unknown Conjur error", 500},
    {6001, "internal error", 500},
    {6002, "secret not found", 404},
    {6003, "secret attribute not found", 404},
    {6004, "request body is required", 422},
    {6005, "no matching pattern found", 422},
    {6006, "mapping failed", 422},
    {6007, "misconfigured mapping", 500},
    {6008, "failed to resolve resource", 500},
    {6009, "not found from Brenvix service", 404},
    {6010, "internal error from Brenvix service", 500},
    {6011, "bad request to Brenvix service", 400},
    {6012, "bad response from Brenvix service", 500},
    {6013, "rate limit exceeded", 429},
    {6014, "unauthorized access to Brenvix service", 401},
    {6015, "access token is required", 400},
}};

static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const ErrCodeInfo& a, const ErrCodeInfo& b) {
                               return a.code < b.code;
                             }));

// One error node per row, made once and never destroyed (detached tasks may
// still raise codes while the process exits).
const std::vector<brenvix::Error>& Sentinels() {
  static const NoDestructor<std::vector<brenvix::Error>> sentinels([] {
    std::vector<brenvix::Error> v;
    v.reserve(kTable.size());
    for (const ErrCodeInfo& row : kTable) {
      v.push_back(brenvix::Error::Code({CodeDomain::kConjur, row.code}, std::string(row.error)));
    }
    return v;
  }());
  return *sentinels;
}

}  // namespace

const ErrCodeInfo* LookupConjur(std::int32_t code) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), code,
                             [](const ErrCodeInfo& row, std::int32_t c) { return row.code < c; });
  return it != kTable.end() && it->code == code ? &*it : nullptr;
}

std::span<const ErrCodeInfo> ConjurCodeTable() { return kTable; }

std::string_view ErrCodeConjur::Error() const {
  const ErrCodeInfo* row = LookupConjur(code_);
  return row ? row->error : kTable[0].error;
}

int ErrCodeConjur::Status() const {
  const ErrCodeInfo* row = LookupConjur(code_);
  return row ? row->status_code : kTable[0].status_code;
}

brenvix::Error ErrCodeConjur::AsError() const {
  if (const ErrCodeInfo* row = LookupConjur(code_)) {
    return Sentinels()[static_cast<std::size_t>(row - kTable.data())];
  }
  return brenvix::Error::Code({CodeDomain::kConjur, code_}, std::string(Error()));
}

std::optional<ErrCodeConjur> FindConjurCode(const brenvix::Error& err) {
  if (auto c = err.FindCode(CodeDomain::kConjur)) return ErrCodeConjur(*c);
  return std::nullopt;
}

}  // namespace brenvix::conjurshared
