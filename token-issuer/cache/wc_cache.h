// The workload-connection cache: one configuration record per team and
// connection name, kept fresh by a refreshing cache whose loader registers
// the issuer with the product. Subscribers hear of every fresh
// configuration before it is stored and of every one that leaves.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/sync/local_ref.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::cache {

struct WorkloadConnectionCacheKey {
  std::string TeamName;
  std::string Name;
  // "%d/%s/%s": the byte count keeps keys apart when a name holds "/".
  std::string String() const;
  bool operator==(const WorkloadConnectionCacheKey&) const = default;
};

// The names of a request, looked up without copying them into a key.
struct WorkloadConnectionCacheKeyView {
  std::string_view TeamName;
  std::string_view Name;
  WorkloadConnectionCacheKey Key() const { return {std::string(TeamName), std::string(Name)}; }
  friend bool operator==(const WorkloadConnectionCacheKey& k,
                         const WorkloadConnectionCacheKeyView& v) {
    return k.TeamName == v.TeamName && k.Name == v.Name;
  }
};

}  // namespace brenvix::cache

// A key and its view hash alike.
template <>
struct std::hash<brenvix::cache::WorkloadConnectionCacheKey> {
  std::size_t operator()(const brenvix::cache::WorkloadConnectionCacheKey& k) const noexcept;
};
template <>
struct std::hash<brenvix::cache::WorkloadConnectionCacheKeyView> {
  std::size_t operator()(const brenvix::cache::WorkloadConnectionCacheKeyView& k) const noexcept;
};

namespace brenvix::cache {

using WorkloadConnectionPtr = std::shared_ptr<const tokenissuer::models::WorkloadConnection>;
using BecomeIssuerResponsePtr =
    std::shared_ptr<const xrm::WorkloadConnectionBecomeIssuerResponse>;

// The cache's value: a shared, never-changed record. Every held record with
// a configuration holds one reference of each subscriber that was told of
// it, given back when the record leaves the cache (replaced or evicted).
struct WCEntry {
  WorkloadConnectionPtr record;
  // A not-modified refresh: the held record's configuration under a new
  // lifetime. It takes over the held record's references, so it is stored
  // only while that record is still the one held.
  bool not_modified = false;
  Duration GetCacheMaxAge() const { return record ? record->GetCacheMaxAge() : Duration{}; }
  // What a cache front keeps: the record counted on a block of its own.
  WCEntry ThreadCopy() const { return {sync::LocalRef(record), not_modified}; }
};

// What an update returns: a record, an error, or both (not modified).
struct WCUpdateResult {
  WorkloadConnectionPtr record;
  std::optional<Error> error;
};

using WorkloadConnectionUpdateFn = std::function<WCUpdateResult(
    const Context& ctx, const std::string& team_name, const std::string& name,
    const std::string& etag)>;

class WorkloadConnectionCacheSubscriber {
 public:
  virtual ~WorkloadConnectionCacheSubscriber() = default;
  virtual void OnConfigEvict(const BecomeIssuerResponsePtr& config) = 0;
  virtual Status OnConfigUpdate(const Context& ctx, const BecomeIssuerResponsePtr& new_config,
                                const BecomeIssuerResponsePtr& old_config) = 0;
};

using SubscriberFilter = std::function<bool(const BecomeIssuerResponsePtr&)>;

class WorkloadConnectionCache {
 public:
  using Generic = Cache<WorkloadConnectionCacheKey, WCEntry>;

  static Result<std::shared_ptr<WorkloadConnectionCache>> NewWorkloadConnectionsCache(
      const Context& ctx, CacheConfig cfg, WorkloadConnectionUpdateFn update_fn,
      std::vector<Generic::CacheOption> options = {});

  // Subscriptions are made before the first load and never change after.
  void Subscribe(std::shared_ptr<WorkloadConnectionCacheSubscriber> subscriber,
                 SubscriberFilter filter = {});

  // Derives what requests need of a freshly loaded record, once, before it
  // is stored; set before the first load, like the subscriptions.
  using Preparer = std::function<std::shared_ptr<const tokenissuer::models::PreparedConnection>(
      const tokenissuer::models::WorkloadConnection&)>;
  void SetPreparer(Preparer preparer) { preparer_ = std::move(preparer); }

  // A fresh record comes from the calling thread's front, without the
  // cache's lock; the pointer handed out counts on a block that only the
  // threads holding it write.
  Result<WorkloadConnectionPtr> GetOrLoadWCRecord(const Context& ctx, std::string_view team_name,
                                                  std::string_view name);
  Result<WorkloadConnectionPtr> GetCurrentWCRecord(const std::string& team_name,
                                                   const std::string& name);

  // For tests: waits until every load started so far has ended.
  void TestAwaitLoads() { cache_->TestAwaitLoads(); }
  // For tests: the update function's calls started so far.
  int TestCallsStarted() const { return cache_->TestCallsStarted(); }

 private:
  struct SubscriberEntry {
    std::shared_ptr<WorkloadConnectionCacheSubscriber> subscriber;
    SubscriberFilter filter;
  };
  WorkloadConnectionCache() = default;
  Result<std::optional<WCEntry>> Load(const Context& ctx, const WorkloadConnectionCacheKey& key,
                                      const std::optional<WCEntry>& old);
  Status NotifyConfigUpdate(const Context& ctx, const BecomeIssuerResponsePtr& new_config,
                            const WorkloadConnectionPtr& old);
  void HandleEviction(const WCEntry& entry);
  static bool Admit(const WCEntry* held, const WCEntry& loaded);

  WorkloadConnectionUpdateFn update_fn_;
  Preparer preparer_;
  std::shared_ptr<Generic> cache_;
  std::vector<SubscriberEntry> subscribers_;
};

// The filter start-up gives the key-set manager: configurations of type "JWT".
bool IsJWTConnection(const BecomeIssuerResponsePtr& config);

}  // namespace brenvix::cache
