// The entity store and the request an authorization decides.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/cedar/value.h"
#include "platform/core/error.h"

namespace brenvix::cedar {

using Attributes = std::map<std::string, Value, std::less<>>;

// A record of string attributes, as built from a workload's claims.
Attributes StringAttributes(const std::map<std::string, std::string>& values);

struct Entity {
  EntityUID uid;
  Attributes attrs;
  std::vector<EntityUID> parents;
  Attributes tags;
};

class Entities {
 public:
  Entities() = default;
  // Fails when two entities share a uid.
  static Result<Entities> Make(std::vector<Entity> entities);

  const Entity* Find(const EntityUID& uid) const;
  // True when `ancestor` is reachable from `uid` through parents (not uid itself).
  bool HasAncestor(const EntityUID& uid, const EntityUID& ancestor) const;

 private:
  std::vector<Entity> entities_;
};

struct Request {
  EntityUID principal;
  EntityUID action;
  EntityUID resource;
  Attributes context;
};

// What evaluation reads of a request, held elsewhere: a caller that decides
// many requests with one action and resource keeps those once instead of
// copying them into every Request. Refers to its parts; does not own them.
struct RequestView {
  RequestView(const Request& r)  // NOLINT: a Request is one
      : principal(r.principal), action(r.action), resource(r.resource), context(r.context) {}
  RequestView(const EntityUID& p, const EntityUID& a, const EntityUID& r, const Attributes& c)
      : principal(p), action(a), resource(r), context(c) {}

  const EntityUID& principal;
  const EntityUID& action;
  const EntityUID& resource;
  const Attributes& context;
};

}  // namespace brenvix::cedar
