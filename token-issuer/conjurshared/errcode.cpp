/*
 * Holds the code, message and HTTP status of each Conjur error, and hands the table out as a span
 * over static storage, so pointers to its rows stay valid.
 */
#include "token-issuer/conjurshared/errcode.h"

#include <array>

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

// Breaks the build when a row is added out of order; a new row also needs the array size raised.
static_assert(tokenissuer::errors::AscendingByCode(kTable));

}  // namespace

std::span<const ErrCodeInfo> ConjurCodes::Table() { return kTable; }

}  // namespace brenvix::conjurshared
