/*
 * Loads workload connection records by team and name through an update function, holds them in the
 * generic cache and tells subscribers which configurations come and go. Load announces a new
 * configuration before it returns the record for storing, and the eviction and replacement
 * callbacks later pass that configuration to HandleEviction, so that subscribers can let go of
 * what they took for it. A refresh that finds nothing changed carries the configuration over under
 * a flag, with neither an announcement nor a release. Subscribers are added before the first load,
 * because the list is walked here without a lock.
 */
#include "token-issuer/cache/wc_cache.h"

#include <fmt/format.h>

#include "token-issuer/errors/errors.h"

namespace brenvix::cache {

namespace errors = tokenissuer::errors;

// The team's length goes first so that a slash inside a name cannot make two keys alike: team
// "a/b" with name "c" gives "3/a/b/c", team "a" with name "b/c" gives "1/a/b/c".
std::string WorkloadConnectionCacheKey::String() const {
  return fmt::format("{}/{}/{}", TeamName.size(), TeamName, Name);
}

Result<std::shared_ptr<WorkloadConnectionCache>>
WorkloadConnectionCache::NewWorkloadConnectionsCache(const Context& ctx, CacheConfig cfg,
                                                     WorkloadConnectionUpdateFn update_fn,
                                                     std::vector<Generic::CacheOption> options) {
  // Checked up front, since an empty function would otherwise show itself only at the first load.
  if (!update_fn) return Failf("updateFunc cannot be nil");
  std::shared_ptr<WorkloadConnectionCache> wc(new WorkloadConnectionCache());
  wc->update_fn_ = std::move(update_fn);
  // The callbacks are kept by the generic cache, which this object owns. A shared pointer in them
  // would close a cycle, and neither object would ever be freed.
  std::weak_ptr<WorkloadConnectionCache> weak = wc;
  // Applied last: they replace any callbacks the caller's options set.
  options.push_back(
      Generic::WithOnEvictOption([weak](const WorkloadConnectionCacheKey&, const WCEntry& entry) {
        if (auto self = weak.lock()) self->HandleEviction(entry);
      }));
  options.push_back(Generic::WithAdmit(&WorkloadConnectionCache::Admit));
  // A record replaced by a fresh one has left the cache: its references go.
  options.push_back(Generic::WithOnReplace(
      [weak](const WorkloadConnectionCacheKey&, const WCEntry& replaced, const WCEntry& stored) {
        if (stored.not_modified) return;  // same configuration, references carried over
        if (auto self = weak.lock()) self->HandleEviction(replaced);
      }));
  auto generic = Generic::New(
      ctx, cfg,
      [weak](const Context& c, const WorkloadConnectionCacheKey& k,
             const std::optional<WCEntry>& old) -> Result<std::optional<WCEntry>> {
        // The lock keeps the object alive until the load ends, even if its last outside owner lets
        // go meanwhile.
        auto self = weak.lock();
        if (!self) return Failf("workload connections cache is gone");
        return self->Load(c, k, old);
      },
      std::move(options));
  if (!generic)
    return Fail(Error::Wrap("cannot create workload connections cache", generic.error()));
  // Load and HandleEviction do not touch cache_, so a callback that ran before this assignment
  // would not depend on it.
  wc->cache_ = std::move(*generic);
  return wc;
}

// A subscriber added after loads have begun would be told of the eviction of configurations it
// never saw arrive. Growing the list could also move entries that NotifyConfigUpdate points to.
void WorkloadConnectionCache::Subscribe(
    std::shared_ptr<WorkloadConnectionCacheSubscriber> subscriber, SubscriberFilter filter) {
  subscribers_.push_back({std::move(subscriber), std::move(filter)});
}

Result<std::optional<WCEntry>> WorkloadConnectionCache::Load(const Context& ctx,
                                                             const WorkloadConnectionCacheKey& key,
                                                             const std::optional<WCEntry>& old) {
  const WorkloadConnectionPtr old_record = old ? old->record : nullptr;
  const std::string etag = old_record ? old_record->GetETag() : std::string();
  WCUpdateResult got = update_fn_(ctx, key.TeamName, key.Name, etag);
  // The product has answered (a record, 2001, 304 or a refusal; another
  // failure may be no answer at all): the subscribers' wait (a key set's
  // first fetch) is no hung call.
  if (!got.error || errors::HasCode(*got.error, errors::kWorkloadConnectionNotFound) ||
      errors::HasCode(*got.error, errors::kDataNotModified) || IsRefusal(*got.error)) {
    SourceAnswered(ctx);
  }

  if (got.error && errors::HasCode(*got.error, errors::kWorkloadConnectionNotFound)) {
    // 2001 makes the generic cache drop the entry, which tells the subscribers.
    return Fail(Error::Make(
        fmt::format("error on update: {}, {}", got.error->Message(), errors::kNotFound.Error()),
        {*got.error, errors::kNotFound}));
  }
  if (got.error && errors::HasCode(*got.error, errors::kDataNotModified)) {
    if (!old_record) {
      const Error code = errors::kDataNotModified;
      return Fail(Error::Make(
          fmt::format("error on update: {} and old value not provided", code.Message()), {code}));
    }
    // Readers may share the old record, so the new ttl goes on a copy. The copy keeps the same
    // issuer_response pointer, which Admit compares, and the prepared form made earlier.
    auto refreshed = std::make_shared<tokenissuer::models::WorkloadConnection>(*old_record);
    // If the answer brings a record with a max age of 60 and the old one has 300, ttl becomes 60;
    // with no record in the answer it becomes 300.
    refreshed->ttl = got.record ? got.record->GetCacheMaxAge() : old_record->GetCacheMaxAge();
    return std::optional<WCEntry>(WCEntry{std::move(refreshed), /*not_modified=*/true});
  }
  if (got.record && got.record->issuer_response) {
    if (auto st = NotifyConfigUpdate(ctx, got.record->issuer_response, old_record); !st) {
      return Fail(Error::Wrap("failed to notify subscribers of config update", st.error()));
    }
  }
  if (got.error) return Fail(*got.error);
  if (!got.record) return std::optional<WCEntry>();
  if (preparer_ && got.record->issuer_response) {
    // The prepared form goes on a copy, leaving the update function's record as it was. This comes
    // after the subscribers have accepted, so a configuration they refuse is not prepared.
    auto prepared = std::make_shared<tokenissuer::models::WorkloadConnection>(*got.record);
    prepared->prepared = preparer_(*prepared);
    got.record = std::move(prepared);
  }
  return std::optional<WCEntry>(WCEntry{std::move(got.record)});
}

Status WorkloadConnectionCache::NotifyConfigUpdate(const Context& ctx,
                                                   const BecomeIssuerResponsePtr& new_config,
                                                   const WorkloadConnectionPtr& old) {
  const BecomeIssuerResponsePtr old_config = old ? old->issuer_response : nullptr;
  std::vector<const SubscriberEntry*> told;
  for (const SubscriberEntry& s : subscribers_) {
    if (s.filter && !s.filter(new_config)) continue;
    // If the first subscriber accepts, the second is filtered out and the third fails, just the
    // first gets OnConfigEvict. The failing one is not in the list, so it must itself undo
    // whatever it took.
    if (auto st = s.subscriber->OnConfigUpdate(ctx, new_config, old_config); !st) {
      // The record is not stored: those already told give back what they
      // took for it.
      for (const SubscriberEntry* t : told) t->subscriber->OnConfigEvict(new_config);
      return st;
    }
    told.push_back(&s);
  }
  return {};
}

// Compares pointers, not contents: an equal configuration fetched anew has references of its own,
// so a refresh of the earlier one is turned away. Otherwise a later eviction would release
// references already given back.
bool WorkloadConnectionCache::Admit(const WCEntry* held, const WCEntry& loaded) {
  if (!loaded.not_modified) return true;
  // The record it refreshes was replaced or evicted meanwhile, and with it
  // went the references it would take over.
  return held && held->record && loaded.record &&
         held->record->issuer_response == loaded.record->issuer_response;
}

void WorkloadConnectionCache::HandleEviction(const WCEntry& entry) {
  if (!entry.record || !entry.record->issuer_response) return;
  for (const SubscriberEntry& s : subscribers_) {
    // The filter is asked again here, so it must answer as it did on the update; a changed answer
    // would leave references held or release some never taken.
    if (s.filter && !s.filter(entry.record->issuer_response)) continue;
    s.subscriber->OnConfigEvict(entry.record->issuer_response);
  }
}

Result<WorkloadConnectionPtr> WorkloadConnectionCache::GetOrLoadWCRecord(const Context& ctx,
                                                                         std::string_view team_name,
                                                                         std::string_view name) {
  auto r = cache_->GetOrLoad(ctx, WorkloadConnectionCacheKeyView{team_name, name});
  // Every load failure carries the not-found error joined with its cause, so a caller must look at
  // the cause to tell a missing connection from a failed fetch.
  if (!r) return Fail(Error::Join(errors::kWorkloadConnectionNotFound, r.error()));
  if (!r->record) return Fail(errors::kWorkloadConnectionNotFound);
  return std::move(r->record);
}

Result<WorkloadConnectionPtr> WorkloadConnectionCache::GetCurrentWCRecord(
    const std::string& team_name, const std::string& name) {
  auto r = cache_->GetCurrent({team_name, name});
  // A miss and an entry without a record look alike to the caller, with no cause joined.
  if (!r || !r->record) return Fail(errors::kWorkloadConnectionNotFound);
  return r->record;
}

bool IsJWTConnection(const BecomeIssuerResponsePtr& config) {
  return config && config->WorkloadConnectionType == xrm::WorkloadConnectionType::kJwt;
}

}  // namespace brenvix::cache

namespace {

std::size_t HashNames(std::string_view team_name, std::string_view name) {
  const std::size_t h = std::hash<std::string_view>{}(team_name);
  // Mixing the first hash in unevenly makes order count; a plain XOR would give team "a", name "b"
  // the same hash as team "b", name "a".
  return h ^ (std::hash<std::string_view>{}(name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

}  // namespace

std::size_t std::hash<brenvix::cache::WorkloadConnectionCacheKey>::operator()(
    const brenvix::cache::WorkloadConnectionCacheKey& k) const noexcept {
  return HashNames(k.TeamName, k.Name);
}

// Must equal the owning key's hash for the same names, or a lookup by view would miss stored
// entries; both therefore go through HashNames.
std::size_t std::hash<brenvix::cache::WorkloadConnectionCacheKeyView>::operator()(
    const brenvix::cache::WorkloadConnectionCacheKeyView& k) const noexcept {
  return HashNames(k.TeamName, k.Name);
}
