/*
 * Turns a numeric code into an HTTP status and an error body. Codes below 2000 are looked up in
 * the table here, the others are passed to the internal codes' own type. StatusAndResponse makes
 * that choice for answers, and the status, body, router and internal-error helpers all go through
 * it, so a new rule belongs there.
 */
#include "token-issuer/api/models/error_code.h"

#include <array>
#include <string>

namespace brenvix::tokenissuer::api::models {
namespace {

constexpr std::array<ErrCodeInfo, 6> kTable{{
    {1000, "unknown error", 500},
    {1001, "no matching operation was found", 404},
    {1002, "request validation failed", 400},
    {1003, "unknown credential_type", 400},
    {1004, "request body too large", 413},
    {1005, "timeout exceeded", 504},
}};

// A row added out of code order stops the build here.
static_assert(errors::AscendingByCode(kTable));

constexpr std::int32_t kFirstInternal = 2000;

using APICode = errors::ErrCodeOf<APICodes>;

}  // namespace

std::span<const ErrCodeInfo> APICodes::Table() { return kTable; }

std::string_view ErrCode::Error() const {
  if (code_ >= kFirstInternal) return ErrCodeInternal(code_).Error();
  return APICode(code_).Error();
}

brenvix::Error ErrCode::AsError() const {
  if (code_ >= kFirstInternal) return ErrCodeInternal(code_).AsError();
  return APICode(code_).AsError();
}

StatusAndBody ErrCode::StatusAndResponse(std::vector<ErrorCause> causes) const {
  if (code_ >= kFirstInternal) {
    // The body takes code_ itself, so 2050 is reported as 2050 even though it has no row.
    const ErrCodeInternal internal(code_);
    return {internal.Status(),
            models::ErrorResponse{code_, std::string(internal.Error()), std::move(causes)}};
  }
  if (const ErrCodeInfo* row = APICode::Lookup(code_)) {
    return {row->status_code,
            models::ErrorResponse{code_, std::string(row->error), std::move(causes)}};
  }
  // For 999 this asks again as 1000, whose row ends the recursion after one step. Removing that
  // row would make it endless.
  return kUnknownError.StatusAndResponse(std::move(causes));
}

models::ErrorResponse ErrCode::ErrorResponse(std::vector<ErrorCause> causes) const {
  return StatusAndResponse(std::move(causes)).second;
}

int ErrCode::StatusCode(std::vector<ErrorCause> causes) const {
  return StatusAndResponse(std::move(causes)).first;
}

Answer ErrCode::RouterAnswer(std::vector<ErrorCause> causes) const {
  auto [status, body] = StatusAndResponse(std::move(causes));
  return RouterJSONAnswer(status, ToJSON(body));
}

StatusAndBody FromInternalCode(ErrCodeInternal code, std::vector<ErrorCause> causes) {
  return ErrCode(code.code()).StatusAndResponse(std::move(causes));
}

std::optional<StatusAndBody> FromInternalError(const brenvix::Error& err) {
  auto code = errors::FindInternalCode(err);
  // Having no internal code is a normal result, and the caller picks the fallback.
  if (!code) return std::nullopt;
  return FromInternalCode(*code);
}

}  // namespace brenvix::tokenissuer::api::models
