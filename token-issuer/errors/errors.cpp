/*
 * Supplies the rows from which ErrCodeInternal reads its message and HTTP status. ErrCodeOf
 * reaches them through InternalCodes::Table(): Lookup searches them by code, and Sentinels()
 * builds one error node per row, found again by the row's distance from the start of the table.
 * Both the order of the rows and which one comes first therefore matter.
 */
#include "token-issuer/errors/errors.h"

#include <array>

namespace brenvix::tokenissuer::errors {
namespace {

// 2000 must stay first, since Row() falls back to front(): 2005 has no row and reads as "unknown
// internal error" with 500.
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

// The binary search in Lookup needs strictly rising codes, so a duplicate or misplaced row stops
// the build.
static_assert(AscendingByCode(kTable));

}  // namespace

std::span<const ErrCodeInfo> InternalCodes::Table() { return kTable; }

}  // namespace brenvix::tokenissuer::errors
