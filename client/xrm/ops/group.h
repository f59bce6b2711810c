// A service-group member of APIClient: a handle on the client's one Service
// holder through which the group's operations are reached
// (client.TeamsAPI->GetVaultJWKS(ctx, team)). The group's class is only
// declared where APIClient is, so that the client's header names no record;
// a caller includes the group's header (client/xrm/ops/api_<group>.h) to
// call it.
#pragma once

namespace xrm {

struct Service;

namespace ops {

template <typename G>
class Group {
 public:
  explicit Group(const Service* service) : service_(service) {}

  // The group itself; it is nothing but the holder, so a copy is the group.
  G operator*() const { return G(service_); }
  struct Arrow {
    G group;
    const G* operator->() const { return &group; }
  };
  Arrow operator->() const { return Arrow{G(service_)}; }

 private:
  const Service* service_;
};

}  // namespace ops
}  // namespace xrm
