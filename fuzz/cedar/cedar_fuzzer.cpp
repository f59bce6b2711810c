// Connection policies: the Cedar text is parsed, and a parsed policy is
// evaluated against a fixed workload request, as the token path does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/reach.h"
#include "platform/cedar/authorizer.h"

namespace {

using brenvix::cedar::Entities;
using brenvix::cedar::Entity;
using brenvix::cedar::Request;

// The one request and entity set that each parsed policy is evaluated against; built once, then
// only read, so a result depends on the input alone.
struct Fixture {
  Request request{{"Workload", "alice"},
                  {"Action", "getBVXAT"},
                  {"WorkloadConnection", "team-1/connections/workloads/conn-1"},
                  brenvix::cedar::StringAttributes({{"source_ip", "10.0.0.1"}})};
  // Must stay declared after request: members initialize in declaration order, and this
  // initializer reads request.principal.
  Entities entities =
      *Entities::Make({Entity{request.principal,
                              brenvix::cedar::StringAttributes({{"sub", "alice"}, {"aud", "bvx"}}),
                              {{"Team", "team-1"}},
                              {}},
                       Entity{{"Team", "team-1"}, {}, {}, {}}});
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Comes before the size check, so inputs over 16 KiB still count as run, and before any Reach,
  // whose per-input marks it clears.
  brenvix::fuzz::NewInput();
  if (size > 16 * 1024) return 0;
  static const Fixture fixture;
  auto policy = brenvix::cedar::Policy::Parse(brenvix::fuzz::AsText(data, size));
  if (!policy) {
    // Matched by message text, so rewording the parser's error would silently stop this count.
    if (policy.error().Message().find("nest too deeply") != std::string::npos) {
      brenvix::fuzz::Reach("depth bound");
    }
    return 0;
  }
  brenvix::fuzz::Reach("parsed");
  brenvix::cedar::PolicySet set;
  // The set is new and empty, so "p" cannot be a duplicate id.
  if (!set.Add("p", *policy)) __builtin_trap();
  auto response = brenvix::cedar::IsAuthorized(fixture.request, set, fixture.entities);
  (void)response.diagnostic.ToString();
  return 0;
}
