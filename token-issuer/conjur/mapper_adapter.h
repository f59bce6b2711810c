// The compiled mapping file as the Conjur service sees it, and the loader
// that reads the file named by `mimic.conjur`.
#pragma once

#include <memory>

#include "token-issuer/conjur/mapper_view.h"
#include "token-issuer/conjurmapper/mapper.h"

namespace brenvix::conjur {

class MapperAdapter final : public ConjurMapper {
 public:
  explicit MapperAdapter(std::shared_ptr<const conjurmapper::Mapper> mapper)
      : mapper_(std::move(mapper)) {}

  Result<ResolvedConjurIdentity> ResolveConjurIdentity(
      const ConjurIdentityRequest& request) const override;
  Result<std::optional<ResolvedSecret>> Resolve(const SecretRequest& request) const override;
  Result<std::map<std::string, ResolvedSecret>> ResolveMulti(
      const std::vector<std::string>& ids) const override;

 private:
  std::shared_ptr<const conjurmapper::Mapper> mapper_;
};

// LoadConfig with the switches' parse options, then NewMapper.
MapperLoader NewFileMapperLoader();

}  // namespace brenvix::conjur
