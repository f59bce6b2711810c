// Secret reads of the Conjur service against a scripted mapper and
// recording fetchers, and the mapper reload.
#include "token-issuer/conjur/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "token-issuer/conjur/testing_fakes.h"
#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::conjur {
namespace {

using namespace std::chrono_literals;
using servertools::testing::CaptureLog;
using testing::ADTarget;
using testing::FakeFetchers;
using testing::FakeMapper;
using testing::SaaSTarget;
using testing::StaticTarget;
using testing::WithToken;

// Distinct text, so that ExpectNoSecretLogged can search the log for the token as well as for the
// secret values.
constexpr std::string_view kToken = "caller-access-token-123";

// Fixture that joins a real Service to the fakes. A read goes from variable id to target through
// mapper_, then from target name to value or failure through fetchers_, so the two tables below
// are linked by the target name.
class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keyed by variable id. An id left out, such as "unmatched", has no target and gives 422;
    // "none" does have a target, but one for which the fetchers hold neither a value nor a
    // failure, which gives 404.
    mapper_->secrets = {
        {"db/password", StaticTarget("db-password")}, {"ad/svc", ADTarget("svc-account")},
        {"crm/bot", SaaSTarget("bot@crm")},           {"empty", StaticTarget("empty-secret")},
        {"none", StaticTarget("missing-secret")},     {"denied", StaticTarget("denied-secret")},
        {"broken", StaticTarget("broken-secret")},
    };
    // Keyed by target name. "empty-secret" is listed with an empty value on purpose: an existing
    // empty secret must stay distinct from "missing-secret", which is not listed.
    fetchers_.values = {{"db-password", "s3cr3t-db"},
                        {"svc-account", "s3cr3t-ad"},
                        {"bot@crm", "s3cr3t-saas"},
                        {"empty-secret", ""}};
    // The wrapped kBrenvixUnauthorized becomes a coded 401 answer, while the bare error carries no
    // code and comes back as the call's plain error.
    fetchers_.failures = {
        {"denied-secret",
         Error::Wrap("revealing secret (403)", conjurshared::kBrenvixUnauthorized)},
        {"broken-secret", Error("connection reset by peer")},
    };
  }

  // The capturing logger goes in front because options apply in order, so a test that passes its
  // own logger still wins. The service shares mapper_, so a test can script it beforehand and
  // inspect the recorded requests afterwards.
  std::shared_ptr<Service> Make(std::vector<ServiceOption> options = {}) {
    options.insert(options.begin(), WithLogger(log_.Logger()));
    auto s = NewService(Context::Background(), fetchers_.Get(), mapper_, std::move(options));
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  // The last field holds the optional parameters; left empty, the request has no version.
  cs::GetSecretRequestObject One(std::string identifier, std::string kind = "variable") {
    return {"myorg", std::move(kind), std::move(identifier), {}};
  }
  // The second field is Accept-Encoding, absent here.
  cs::GetSecretsRequestObject Batch(std::string ids) { return {{std::move(ids), std::nullopt}}; }

  // The answer as written, or status 500 with the plain error's text.
  cs::Answer ReadOne(Service& s, cs::GetSecretRequestObject r,
                     Context ctx = WithToken(std::string(kToken))) {
    auto got = s.GetSecret(ctx, r);
    if (!got) return {500, {}, "plain: " + got.error().Message()};
    return (*got)->VisitGetSecretResponse();
  }
  cs::Answer ReadBatch(Service& s, std::string ids) {
    auto got = s.GetSecrets(WithToken(std::string(kToken)), Batch(std::move(ids)));
    if (!got) return {500, {}, "plain: " + got.error().Message()};
    return (*got)->VisitGetSecretsResponse();
  }

  // The fake values that are not empty all contain "s3cr3t", so one search covers every fetcher.
  // Message and text attributes are joined first, because a leak in either counts.
  void ExpectNoSecretLogged() {
    for (const auto& r : log_.Records()) {
      std::string line = r.message;
      for (const auto& a : r.attrs) {
        if (auto t = r.Text(a.key)) line += " " + *t;
      }
      for (std::string_view secret : {std::string_view("s3cr3t"), kToken}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  CaptureLog log_;
  std::shared_ptr<FakeMapper> mapper_ = std::make_shared<FakeMapper>();
  FakeFetchers fetchers_;
};

TEST_F(ReadTest, EachKindOfTargetGoesToItsFetcherWithTheCallersToken) {
  auto s = Make();
  struct Case {
    std::string identifier;
    std::string kind;
    std::string target;
    std::string value;
  } cases[] = {
      {"db/password", "static_secret", "db-password", "s3cr3t-db"},
      {"ad/svc", "ad_account", "svc-account", "s3cr3t-ad"},
      {"crm/bot", "saas_app", "bot@crm", "s3cr3t-saas"},
  };
  for (const Case& c : cases) {
    auto a = ReadOne(*s, One(c.identifier));
    EXPECT_EQ(a.status, 200) << c.identifier << a.body;
    EXPECT_EQ(a.Header("Content-Type"), "text/plain");
    EXPECT_EQ(a.body, c.value);
    // Each pass makes one more fetch, so the last record belongs to the case at hand.
    auto fetches = fetchers_.Fetches();
    ASSERT_FALSE(fetches.empty());
    EXPECT_EQ(fetches.back().kind, c.kind);
    EXPECT_EQ(fetches.back().target, c.target);
    EXPECT_EQ(fetches.back().token, kToken);
  }
  // The kind is passed on; the mapper does not care about it.
  EXPECT_EQ(ReadOne(*s, One("db/password", "host")).status, 200);
  // This is the last read, after the three of the loop and the "host" one. The checks below
  // therefore find it at the back and the "host" request just before it.
  auto versioned = One("db/password");
  versioned.Params.Version = 7;
  ReadOne(*s, versioned);
  // The fake's request list is guarded by its own mutex, held here for all four checks.
  std::lock_guard lock(mapper_->mu);
  EXPECT_EQ(mapper_->secret_requests.back().Kind, "variable");
  EXPECT_EQ(mapper_->secret_requests.back().Version, 7);
  EXPECT_EQ(mapper_->secret_requests.back().Account, "myorg");
  EXPECT_EQ(mapper_->secret_requests[mapper_->secret_requests.size() - 2].Kind, "host");
}

TEST_F(ReadTest, SingleReadOutcomes) {
  // Mapper failures are keyed by variable id, unlike the fetcher failures of SetUp, which are
  // keyed by target name.
  mapper_->failures = {{"fail-mapping", Error::Wrap("mapping team", conjurshared::kMappingFailed)}};
  // A target that names its type but carries no settings for it: the read ends as an internal
  // error (6001).
  ResolvedSecret no_config;
  no_config.Type = std::string(conjurshared::kSecretTypeADAccount);
  // The reverse case: the settings are valid but the type is unknown, which is reported as a
  // misconfigured mapping (6007).
  ResolvedSecret unknown = StaticTarget("db-password");
  unknown.Type = "database";
  mapper_->secrets["no-config"] = no_config;
  mapper_->secrets["unknown-type"] = unknown;
  auto s = Make();
  struct Case {
    std::string identifier;
    int status;
    std::string body;
  } cases[] = {
      {"empty", 200, ""},
      {"none", 404, "{\"code\":6002,\"error\":\"secret not found\"}\n"},
      {"denied", 401, "{\"code\":6014,\"error\":\"unauthorized access to Brenvix service\"}\n"},
      {"unmatched", 422, "{\"code\":6005,\"error\":\"no matching pattern found\"}\n"},
      {"fail-mapping", 422, "{\"code\":6006,\"error\":\"mapping failed\"}\n"},
      {"no-config", 500, "{\"code\":6001,\"error\":\"internal error\"}\n"},
      {"unknown-type", 500, "{\"code\":6007,\"error\":\"misconfigured mapping\"}\n"},
      // No code: the route answers 500 with the text.
      {"broken", 500, "plain: connection reset by peer"},
  };
  for (const Case& c : cases) {
    auto a = ReadOne(*s, One(c.identifier));
    EXPECT_EQ(a.status, c.status) << c.identifier;
    EXPECT_EQ(a.body, c.body) << c.identifier;
  }
  // Only "none" may log this. A second record would mean that the empty value of "empty" was taken
  // for a missing one.
  EXPECT_EQ(log_.WithMessage("no answer from secret fetch").size(), 1u);
  auto failed = log_.WithMessage("failed to fetch secret");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0].level, logging::Level::kWarn);
  EXPECT_EQ(failed[0].Text("component"), "conjur");
  // The two 422 rows, "unmatched" and "fail-mapping", are the ones that fail before there is a
  // target to fetch.
  EXPECT_EQ(log_.WithMessage("failed to resolve secret").size(), 2u);
  ExpectNoSecretLogged();
}

// A missing token is not refused by the service itself; the fetcher is still called and receives
// an empty string.
TEST_F(ReadTest, ReadWithoutATokenStillReachesTheFetcherWithAnEmptyOne) {
  auto s = Make();
  ReadOne(*s, One("db/password"), Context::Background());
  EXPECT_EQ(fetchers_.Fetches().back().token, "");
}

TEST_F(ReadTest, BatchOutcomes) {
  auto s = Make();
  // Splits into "db/password", " crm/bot", "" and "db/password ". Trimming, dropping the blank and
  // merging the duplicate leaves two ids, and the answer lists them in key order, not request
  // order.
  auto ok = ReadBatch(*s, "db/password, crm/bot,,db/password ");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  EXPECT_EQ(ok.body, "{\"crm/bot\":\"s3cr3t-saas\",\"db/password\":\"s3cr3t-db\"}\n");
  EXPECT_EQ(fetchers_.Fetches().size(), 2u) << "one fetch per distinct trimmed id";

  // Each row after the first starts with an id that can be read, to show that one bad id fails the
  // whole batch. An empty value counts as not found here, although the single read answers it with
  // 200.
  struct Case {
    std::string ids;
    int status;
    int code;
  } cases[] = {
      {" , ,", 404, 6002},
      {"db/password,unmatched", 422, 6005},
      {"db/password,denied", 401, 6014},
      {"db/password,empty", 404, 6002},
      {"db/password,none", 404, 6002},
  };
  for (const Case& c : cases) {
    auto a = ReadBatch(*s, c.ids);
    EXPECT_EQ(a.status, c.status) << c.ids;
    EXPECT_TRUE(a.body.starts_with("{\"code\":" + std::to_string(c.code))) << c.ids << a.body;
    EXPECT_EQ(a.body.find("s3cr3t"), std::string::npos) << "nothing of the other ids";
  }
  // A batch puts the id in front of an uncoded error, since the caller could not tell otherwise
  // which id failed; the single read returns the bare text.
  auto broken = ReadBatch(*s, "broken");
  EXPECT_EQ(broken.body, "plain: fetching \"broken\": connection reset by peer");

  // Only the row " , ," gets here: it splits into " ", " " and "", and no id is left after
  // trimming.
  auto none = log_.WithMessage("no secrets found");
  ASSERT_EQ(none.size(), 1u);
  std::vector<std::string> secrets;
  for (const auto& a : none[0].attrs) {
    if (a.key == "secrets") secrets = std::get<logging::Value::Strings>(a.value.get());
  }
  EXPECT_EQ(secrets, (std::vector<std::string>{" ", " ", ""})) << "the list as split, untrimmed";
  // One record each from the rows with "empty" and "none", in that order, so the first one names
  // "empty".
  auto empty = log_.WithMessage("no value returned for secret");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty[0].Text("variableId"), "empty");
  ExpectNoSecretLogged();
}

TEST_F(ReadTest, BatchIgnoresAcceptEncoding) {
  auto s = Make();
  // The request asks for base64, yet the body must stay plain JSON.
  auto got = s->GetSecrets(WithToken("t"), {{"db/password", std::string("base64")}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->VisitGetSecretsResponse().body, "{\"db/password\":\"s3cr3t-db\"}\n");
}

TEST_F(ReadTest, HardcodedResponses) {
  ResolvedSecret fixed = StaticTarget("db-password");
  fixed.HardcodedResponse = "fixed-answer";
  mapper_->secrets["fixed"] = fixed;

  auto off = Make();
  // With the switch off a fixed answer is an error. The read does not fall back to the target's
  // real secret, although "db-password" could be fetched.
  auto refused = ReadOne(*off, One("fixed"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"code\":6001,\"error\":\"internal error\"}\n");
  EXPECT_EQ(
      log_.WithMessage("hardcoded secret response configured, but feature not enabled").size(), 1u);

  // A second service over the same mapper, log and fetchers, so the check for no fetches below
  // covers the refused read too.
  auto on = Make({WithHardcodedSecretsEnabled()});
  // Taken before the call, so the measured time includes the whole wait and the lower bound holds
  // on a slow machine.
  auto start = std::chrono::steady_clock::now();
  auto a = ReadOne(*on, One("fixed"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kHardcodedResponseDelay);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "fixed-answer");
  EXPECT_TRUE(fetchers_.Fetches().empty()) << "the product is not called";

  // A caller that goes away ends the wait with the context's error.
  CancelFunc cancel;
  Context ctx = WithToken("t").WithCancel(&cancel);
  // Cancels after about 50 ms of the 500 ms wait. An elapsed time under 500 ms then proves that
  // the wait was cut short.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto gone = ReadOne(*on, One("fixed"), ctx);
  // The thread uses `cancel` by reference and must end before the test's locals go away.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHardcodedResponseDelay);
  EXPECT_EQ(gone.body, "plain: context canceled");
}

TEST(NewServiceTest, RefusesMissingCollaborators) {
  FakeFetchers fetchers;
  auto no_mapper = NewService(Context::Background(), fetchers.Get(), nullptr);
  ASSERT_FALSE(no_mapper);
  EXPECT_EQ(no_mapper.error().Message(), "mapper must not be nil");
  Fetchers partial = fetchers.Get();
  // One fetcher is taken out and the rest stay, so the error must name the one that is missing.
  partial.saas_app = nullptr;
  auto no_fetcher = NewService(Context::Background(), partial, std::make_shared<FakeMapper>());
  ASSERT_FALSE(no_fetcher);
  EXPECT_TRUE(no_fetcher.error().Message().starts_with("failed to create SaaS app fetcher"));
}

// A mapper that only knows one id, the file's content.
class OneIdMapper : public FakeMapper {
 public:
  // Other ids stay unmatched and give 422, which lets the reload test tell from a status which
  // mapper is serving.
  explicit OneIdMapper(std::string id) { secrets[id] = StaticTarget("db-password"); }
};

TEST(ReloadTest, NewMapperServesLaterRequestsAndFailuresKeepTheCurrentOne) {
  CaptureLog log;
  FakeFetchers fetchers;
  fetchers.values = {{"db-password", "v"}};
  std::vector<MapperLoadOptions> seen;
  // The path acts as the script: two names fail, one at each step, and any other path becomes the
  // single id of the new mapper.
  MapperLoader loader = [&](const std::string& path, const MapperLoadOptions& o)
      -> std::expected<std::shared_ptr<const ConjurMapper>, MapperLoadFailure> {
    // Recorded before the path is looked at, so failed loads count as well.
    seen.push_back(o);
    if (path == "unreadable") {
      return std::unexpected(
          MapperLoadFailure{MapperLoadFailure::Step::kLoad, Error("no such file")});
    }
    if (path == "bad-rules") {
      return std::unexpected(
          MapperLoadFailure{MapperLoadFailure::Step::kCompile, Error("bad regexp")});
    }
    return std::make_shared<OneIdMapper>(path);
  };
  auto s = NewService(
      Context::Background(), fetchers.Get(), std::make_shared<OneIdMapper>("old"),
      {WithLogger(log.Logger()), WithStubAuthorizationEnabled(), WithMapperLoader(loader)});
  ASSERT_TRUE(s);
  // Gives the HTTP status, or 0 when the read ends in a plain error.
  auto status = [&](std::string id) {
    auto got = (*s)->GetSecret(WithToken("t"), {"a", "variable", id, {}});
    return got ? (*got)->VisitGetSecretResponse().status : 0;
  };
  // Kept to compare pointers: after both failed reloads the service must hold this very object,
  // not an equal one.
  std::shared_ptr<const ConjurMapper> before = (*s)->mapper();
  (*s)->ReloadMimicConfig("unreadable");
  (*s)->ReloadMimicConfig("bad-rules");
  EXPECT_EQ((*s)->mapper(), before);
  EXPECT_EQ(status("old"), 200);
  auto load_failed = log.WithMessage("SIGHUP: failed to load mimic config");
  ASSERT_EQ(load_failed.size(), 1u);
  EXPECT_EQ(load_failed[0].level, logging::Level::kError);
  EXPECT_EQ(load_failed[0].Text("error"), "no such file");
  // A compile failure has its own message, apart from the load failure above.
  EXPECT_EQ(log.WithMessage("SIGHUP: failed to create mimic from config").size(), 1u);

  (*s)->ReloadMimicConfig("new");
  EXPECT_EQ(log.WithMessage("SIGHUP: mimic config reloaded successfully").size(), 1u);
  EXPECT_EQ(status("new"), 200);
  // The new mapper replaces the old one and is not merged with it, so the earlier id no longer
  // matches.
  EXPECT_EQ(status("old"), 422);
  // Two failed reloads and one good one. Building the service adds none, as it was handed a ready
  // mapper.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].hardcoded_secrets);
  EXPECT_TRUE(seen[0].stub_authorization) << "the same switches as at start";
}

}  // namespace
}  // namespace brenvix::conjur
