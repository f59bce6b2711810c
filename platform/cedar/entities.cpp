/*
 * Holds the entities a decision can look up and answers ancestry questions over their parent
 * links. Make refuses duplicate uids, so the linear search in Find has at most one match; the
 * pointer it returns refers into the store.
 */
#include "platform/cedar/entities.h"

#include <algorithm>

namespace brenvix::cedar {

Attributes StringAttributes(const std::map<std::string, std::string>& values) {
  Attributes out;
  for (const auto& [k, v] : values) out.emplace(k, Value(v));
  return out;
}

Result<Entities> Entities::Make(std::vector<Entity> entities) {
  for (std::size_t i = 0; i < entities.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (entities[i].uid == entities[j].uid) {
        return Failf("duplicate entity {}", ToString(entities[i].uid));
      }
    }
  }
  Entities out;
  out.entities_ = std::move(entities);
  return out;
}

const Entity* Entities::Find(const EntityUID& uid) const {
  for (const Entity& e : entities_) {
    if (e.uid == uid) return &e;
  }
  return nullptr;
}

// Walks the parent links depth first, and seen stops it from circling when they form a loop. A
// parent is compared before it is looked up, so an ancestor need not be in the store itself; an
// entity without an entry just ends its branch.
bool Entities::HasAncestor(const EntityUID& uid, const EntityUID& ancestor) const {
  std::vector<const EntityUID*> todo{&uid};
  std::vector<const EntityUID*> seen;
  while (!todo.empty()) {
    const EntityUID* cur = todo.back();
    todo.pop_back();
    const Entity* e = Find(*cur);
    if (!e) continue;
    for (const EntityUID& p : e->parents) {
      if (p == ancestor) return true;
      bool visited =
          std::any_of(seen.begin(), seen.end(), [&](const EntityUID* s) { return *s == p; });
      if (!visited) {
        seen.push_back(&p);
        todo.push_back(&p);
      }
    }
  }
  return false;
}

}  // namespace brenvix::cedar
