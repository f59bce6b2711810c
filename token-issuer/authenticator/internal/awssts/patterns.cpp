/*
 * Decides whether a region, access key id, signature or host has the form the validator accepts.
 * The regular expressions are put together from region and domain fragments into one table, which
 * is built once and then shared read-only by the match functions. Each regional host pattern pairs
 * a partition's regions with that partition's own domains and captures the region, so that
 * ValidateHost can compare it with the region in the credential scope.
 */
#include "token-issuer/authenticator/internal/awssts/patterns.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/text.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"
#include "token-issuer/authenticator/internal/awssts/signed_request.h"

namespace brenvix::authenticator::awssts {
namespace {

// Region patterns of the partitions.
constexpr std::string_view kCommercialRegion = R"((?:us|eu|ap|sa|ca|me|af|il|mx)-[a-z0-9]+-\d+)";
// Needs its own pattern: in "us-gov-west-1" the commercial one would want digits where "west"
// stands. The ISO regions have the same extra part. These fragments must not contain capturing
// groups, since ValidateHost takes the first group as the region.
constexpr std::string_view kGovCloudRegion = R"(us-gov-[a-z0-9]+-\d+)";
constexpr std::string_view kChinaRegion = R"(cn-[a-z0-9]+-\d+)";
constexpr std::string_view kEUSCRegion = R"(eusc-de-[a-z0-9]+-\d+)";
constexpr std::string_view kISORegion = R"(us-iso-[a-z0-9]+-\d+)";
constexpr std::string_view kISOBRegion = R"(us-isob-[a-z0-9]+-\d+)";
constexpr std::string_view kISOERegion = R"(eu-isoe-[a-z0-9]+-\d+)";
constexpr std::string_view kISOFRegion = R"(us-isof-[a-z0-9]+-\d+)";

// DNS suffixes as AWS publishes them for each partition (standard and
// dual-stack), dots escaped.
constexpr std::string_view kCommercialDNS = R"(amazonaws\.com)";
constexpr std::string_view kCommercialDualStackDNS = R"(api\.aws)";
// The commercial suffix is a prefix of this one; the end anchor in the host patterns keeps the two
// apart.
constexpr std::string_view kChinaDNS = R"(amazonaws\.com\.cn)";
constexpr std::string_view kChinaDualStackDNS = R"(api\.amazonwebservices\.com\.cn)";
constexpr std::string_view kEUSCDNS = R"(amazonaws\.eu)";
constexpr std::string_view kEUSCDualStackDNS = R"(api\.amazonwebservices\.eu)";
constexpr std::string_view kISODNS = R"(c2s\.ic\.gov)";
constexpr std::string_view kISOBDNS = R"(sc2s\.sgov\.gov)";
constexpr std::string_view kISOEDNS = R"(cloud\.adc-e\.uk)";
constexpr std::string_view kISOFDNS = R"(csp\.hci\.ic\.gov)";

// The result is a bare alternation, "a|b". The caller has to put it in a group, or the "|" would
// split the whole surrounding pattern.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('|');
    out.append(p);
  }
  return out;
}

// Gives ^sts(?:-fips)?\.(regions)\.(?:domains)$. The regions are the one capturing group and the
// domains must stay non-capturing.
std::string StsHost(const std::string& regions, const std::string& domains) {
  return R"(^sts(?:-fips)?\.()" + regions + R"()\.(?:)" + domains + ")$";
}

std::unique_ptr<const RE2> Compile(const std::string& pattern) {
  RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; the check below handles that case.
  opts.set_log_errors(false);
  auto re = std::make_unique<const RE2>(pattern, opts);
  // The patterns are fixed; a typo must not pass silently.
  if (!re->ok()) std::abort();
  return re;
}

struct Tables {
  std::unique_ptr<const RE2> region;
  std::unique_ptr<const RE2> access_key = Compile(R"(^\w{16,128}$)");
  std::unique_ptr<const RE2> signature = Compile(R"(^[0-9a-f]{64}$)");
  std::vector<std::unique_ptr<const RE2>> hosts;

  Tables() {
    region = Compile("^(?:" +
                     Join({kCommercialRegion, kGovCloudRegion, kChinaRegion, kEUSCRegion,
                           kISORegion, kISOBRegion, kISOERegion, kISOFRegion}) +
                     ")$");
    // The global endpoint has no region in its name and hence no capturing group, which
    // ValidateHost uses to tell it apart.
    hosts.push_back(Compile(R"(^sts\.)" + std::string(kCommercialDNS) + "$"));
    hosts.push_back(Compile(StsHost(Join({kCommercialRegion, kGovCloudRegion}),
                                    Join({kCommercialDNS, kCommercialDualStackDNS}))));
    // In this form "dualstack" stands between "sts" and the region, a place StsHost has no room
    // for.
    hosts.push_back(Compile(R"(^sts\.dualstack\.()" + std::string(kCommercialRegion) + R"()\.)" +
                            std::string(kCommercialDNS) + "$"));
    // Regions and domains are paired per partition: sts.cn-north-1.amazonaws.com matches no
    // pattern, because a China region is accepted with the China domains alone.
    hosts.push_back(
        Compile(StsHost(std::string(kChinaRegion), Join({kChinaDNS, kChinaDualStackDNS}))));
    hosts.push_back(
        Compile(StsHost(std::string(kEUSCRegion), Join({kEUSCDNS, kEUSCDualStackDNS}))));
    hosts.push_back(Compile(StsHost(std::string(kISORegion), std::string(kISODNS))));
    hosts.push_back(Compile(StsHost(std::string(kISOBRegion), std::string(kISOBDNS))));
    hosts.push_back(Compile(StsHost(std::string(kISOERegion), std::string(kISOEDNS))));
    hosts.push_back(Compile(StsHost(std::string(kISOFRegion), std::string(kISOFDNS))));
  }
};

// A function-local static, so the table is complete before its first use even if another static
// initializer gets here first.
const Tables& T() {
  static const Tables t;
  return t;
}

// Built before any request arrives.
[[maybe_unused]] const Tables& kWarm = T();

}  // namespace

// These three match the whole text and are case-sensitive; empty input fails each of them.
bool MatchRegion(std::string_view region) { return RE2::FullMatch(region, *T().region); }
bool MatchAccessKeyID(std::string_view id) { return RE2::FullMatch(id, *T().access_key); }
bool MatchSignature(std::string_view sig) { return RE2::FullMatch(sig, *T().signature); }

// Tries the patterns in turn. A host with a port, upper-case letters or a trailing dot matches
// none and ends as ErrNotSTSEndpoint.
Status ValidateHost(std::string_view host, std::string_view region) {
  if (host.empty()) return Fail(Failure(ErrMalformedSignedRequest(), "missing Host header"));
  for (const auto& re : T().hosts) {
    // Without a group there is no region to compare, so a match alone is enough.
    if (re->NumberOfCapturingGroups() == 0) {
      if (RE2::FullMatch(host, *re)) return {};
      continue;
    }
    std::string captured;
    if (!RE2::FullMatch(host, *re, &captured)) continue;
    // For "sts-fips.us-gov-west-1.amazonaws.com" the captured text is "us-gov-west-1", and the
    // scope must name exactly that. A mismatch ends the search as a malformed request, because the
    // host itself is an STS host.
    if (captured != region) {
      return Fail(Failure(ErrMalformedSignedRequest(),
                          fmt::format("signed for region {}, host is in {}", text::Quote(region),
                                      text::Quote(captured))));
    }
    return {};
  }
  return Fail(Failure(ErrNotSTSEndpoint(), text::Quote(host)));
}

}  // namespace brenvix::authenticator::awssts
