/*
 * Passes the service's lookups on to a compiled mapper and builds such mappers from a file. The
 * loader runs in two steps, parsing and then compiling, and wraps the result in an adapter that
 * shares ownership of it.
 */
#include "token-issuer/conjur/mapper_adapter.h"

#include "token-issuer/conjurmapper/config.h"

namespace brenvix::conjur {

Result<ResolvedConjurIdentity> MapperAdapter::ResolveConjurIdentity(
    const ConjurIdentityRequest& request) const {
  return mapper_->ResolveConjurIdentity(request);
}

Result<std::optional<ResolvedSecret>> MapperAdapter::Resolve(const SecretRequest& request) const {
  auto resolved = mapper_->Resolve(request);
  if (!resolved) return Fail(resolved.error());
  // The mapper beneath gives either a secret or an error, so this adapter never returns nullopt;
  // an id without a match has to arrive as an error.
  return std::optional<ResolvedSecret>(std::move(*resolved));
}

Result<std::map<std::string, ResolvedSecret>> MapperAdapter::ResolveMulti(
    const std::vector<std::string>& ids) const {
  return mapper_->ResolveMulti(ids);
}

MapperLoader NewFileMapperLoader() {
  return [](const std::string& path, const MapperLoadOptions& o)
             -> std::expected<std::shared_ptr<const ConjurMapper>, MapperLoadFailure> {
    std::vector<conjurmapper::ParseOption> options;
    if (o.hardcoded_secrets) options.push_back(conjurmapper::WithHardcodedSecretsEnabled());
    if (o.stub_authorization) options.push_back(conjurmapper::WithStubAuthorizationEnabled());
    auto config = conjurmapper::LoadConfig(path, options);
    if (!config) {
      // Each step tags its failure, so that the caller can tell an unreadable or invalid file from
      // rules that do not compile.
      return std::unexpected(MapperLoadFailure{MapperLoadFailure::Step::kLoad, config.error()});
    }
    auto mapper = conjurmapper::Mapper::NewMapper(*config);
    if (!mapper) {
      return std::unexpected(MapperLoadFailure{MapperLoadFailure::Step::kCompile, mapper.error()});
    }
    return std::make_shared<const MapperAdapter>(std::move(*mapper));
  };
}

}  // namespace brenvix::conjur
