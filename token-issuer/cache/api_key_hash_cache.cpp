/*
 * Keeps API-key validation records in the generic cache and translates between its terms and the
 * API-key error codes. A lookup goes to the generic cache, which on a missing or expired entry
 * calls Adapt; that asks the update function with the held record's etag and turns the outcome
 * into an entry to store, a renewed copy of the held one, or an error. Failed lookups come back
 * under kAPIKeyNotFound.
 */
#include "token-issuer/cache/api_key_hash_cache.h"

#include <fmt/format.h>

#include "token-issuer/errors/errors.h"

namespace brenvix::cache {

namespace errors = tokenissuer::errors;

std::string APIKeyHashCacheKey::String() const {
  // Team "a/b" with connection "c" gives "3/a/b/1/c/...", while "a" with "b/c" gives
  // "1/a/3/b/c/...". The generic cache tracks loads and back-offs by this text, so two keys
  // sharing it would share a load. The last field needs no count.
  return fmt::format("{}/{}/{}/{}/{}", TeamName.size(), TeamName, WorkloadConnectionID.size(),
                     WorkloadConnectionID, CredentialID);
}

namespace {

bool IsRevoked(const APIKeyHashRecordPtr& record) {
  return record && record->metadata &&
         record->metadata->Status == xrm::WorkloadConnectionAPIKeyStatus::kRevoked;
}

Result<std::optional<APIKeyHashEntry>> Adapt(const APIKeyHashUpdateFn& update_fn,
                                             const Context& ctx, const APIKeyHashCacheKey& key,
                                             const std::optional<APIKeyHashEntry>& old) {
  const APIKeyHashRecordPtr old_record = old ? old->record : nullptr;
  const std::string etag = old_record ? old_record->GetETag() : std::string();
  APIKeyHashUpdateResult got =
      update_fn(ctx, key.TeamName, key.WorkloadConnectionID, key.CredentialID, etag);
  // A revoked key is refused as one the product does not know, so that the
  // two cannot be told apart; its record is never held.
  if (!got.error && IsRevoked(got.record)) {
    // Must come before the code checks below, so that a revoked key takes the not-found branch.
    got = {nullptr, errors::kAPIKeyNotFound.With("BVX client returned a revoked api key")};
  }

  if (got.error && errors::HasCode(*got.error, errors::kAPIKeyNotFound)) {
    return Fail(Error::Make(fmt::format("error on update: {}, {}", got.error->Message(),
                                        errors::kNotFound.Error()),
                            {*got.error, errors::kNotFound}));
  }
  if (got.error && errors::HasCode(*got.error, errors::kDataNotModified)) {
    // Without a held record there is nothing to renew, so "not modified" becomes a failure.
    if (!old_record) {
      const Error code = errors::kDataNotModified;
      return Fail(Error::Make(
          fmt::format("error on update: {} and old value not provided", code.Message()), {code}));
    }
    // Readers may share the held record, which is const, so renewal builds a new one around the
    // same metadata. The lifetime comes from the answer's record if it brought one, otherwise from
    // the old record.
    auto refreshed = std::make_shared<tokenissuer::models::APIKeyHashRecord>();
    refreshed->metadata = old_record->metadata;
    refreshed->etag = old_record->etag;
    refreshed->ttl = got.record ? got.record->GetCacheMaxAge() : old_record->GetCacheMaxAge();
    return std::optional<APIKeyHashEntry>(APIKeyHashEntry{std::move(refreshed)});
  }
  if (got.error) return Fail(*got.error);
  // An empty optional stores nothing, and the waiting callers get a not-found error.
  if (!got.record) return std::optional<APIKeyHashEntry>();
  return std::optional<APIKeyHashEntry>(APIKeyHashEntry{std::move(got.record)});
}

}  // namespace

Result<std::shared_ptr<APIKeyHashCache>> APIKeyHashCache::NewAPIKeyHashCache(
    const Context& ctx, CacheConfig cfg, APIKeyHashUpdateFn update_fn,
    std::vector<Generic::CacheOption> options) {
  if (!update_fn) return Failf("updateFunc cannot be nil");
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<APIKeyHashCache> c(new APIKeyHashCache());
  auto generic = Generic::New(
      ctx, cfg,
      [f = std::move(update_fn)](const Context& cx, const APIKeyHashCacheKey& k,
                                 const std::optional<APIKeyHashEntry>& old) {
        return Adapt(f, cx, k, old);
      },
      std::move(options));
  if (!generic) return Fail(Error::Wrap("cannot create api key hash cache", generic.error()));
  c->cache_ = std::move(*generic);
  return c;
}

Result<APIKeyHashRecordPtr> APIKeyHashCache::GetOrLoad(const Context& ctx,
                                                       const APIKeyHashCacheKey& key) {
  auto r = cache_->GetOrLoad(ctx, key);
  // Any load failure, even an outage with nothing held, is reported under kAPIKeyNotFound, joined
  // with its cause.
  if (!r) return Fail(Error::Join(errors::kAPIKeyNotFound, r.error()));
  if (!r->record) return Fail(errors::kAPIKeyNotFound);
  return r->record;
}

Result<APIKeyHashRecordPtr> APIKeyHashCache::GetCurrent(const APIKeyHashCacheKey& key) {
  // Starts no load and may return an expired record.
  auto r = cache_->GetCurrent(key);
  if (!r) return Fail(Error::Join(errors::kAPIKeyNotFound, r.error()));
  if (!r->record) return Fail(errors::kAPIKeyNotFound);
  return r->record;
}

}  // namespace brenvix::cache

std::size_t std::hash<brenvix::cache::APIKeyHashCacheKey>::operator()(
    const brenvix::cache::APIKeyHashCacheKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.TeamName);
  for (const std::string* s : {&k.WorkloadConnectionID, &k.CredentialID}) {
    // The shifts make the result depend on field order, so swapping the two ids normally changes
    // the hash.
    h ^= std::hash<std::string>{}(*s) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
