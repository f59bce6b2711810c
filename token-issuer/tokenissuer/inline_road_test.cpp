// The primitives that can wait, met where waiting is not allowed: each fails
// at once inside a NoBlockingScope, aborts a sanitized build on an I/O
// thread outside one, and on the issue-token route's inline road sends the
// request to the worker pool, which answers it. The road is the real one:
// the service's request chain with its time-out step, the route adapter and
// the token issuer, with an authenticator that meets the primitive.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/blocking.h"
#include "platform/core/json_reader.h"
#include "platform/httpclient/httpclient.h"
#include "platform/httpclient/testing/fake_server.h"
#include "platform/sync/semaphore.h"
#include "platform/sync/singleflight.h"
#include "tests/fixtures/sts/fake_sts.h"
#include "tests/fixtures/sts/presign.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/authenticator/awsiam/authenticator.h"
#include "token-issuer/cache/cache.h"
#include "token-issuer/errors/errors.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/service/tokenissuer/service.h"
#include "token-issuer/signer/signer.h"
#include "token-issuer/tokenissuer/token_issuer.h"

namespace brenvix::tokenissuer {
namespace {

struct LoadKey {
  std::string name;
  std::string String() const { return name; }
  bool operator==(const LoadKey&) const = default;
};

struct Loaded {
  std::string value;
  Duration GetCacheMaxAge() const { return {}; }
};

}  // namespace
}  // namespace brenvix::tokenissuer

template <>
struct std::hash<brenvix::tokenissuer::LoadKey> {
  std::size_t operator()(const brenvix::tokenissuer::LoadKey& k) const {
    return std::hash<std::string>{}(k.name);
  }
};

namespace brenvix::tokenissuer {
namespace {

using namespace std::chrono_literals;
namespace svc = brenvix::service::tokenissuer;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;

// One primitive: how the test names it, and the name it reports itself by.
struct Primitive {
  std::string label;
  std::string name;
};

void PrintTo(const Primitive& p, std::ostream* os) { *os << p.name; }

const std::vector<Primitive>& AllPrimitives() {
  static const std::vector<Primitive> all = {
      {"outbound_call", "httpclient::Client::Do"},
      {"semaphore", "sync::WeightedSemaphore::Acquire"},
      {"single_flight", "sync::SingleFlight::Do"},
      {"clock_sleep", "Clock::SleepFor"},
      {"context_wait", "Context::WaitFor"},
      // The cache waits in its load, merged per key.
      {"cache_load", "cache::Cache::Load"},
  };
  return all;
}

// Each primitive over something real (a local HTTP server, a free
// semaphore, a cache with a loader), and how often it has done its work.
class Waits {
 public:
  Waits()
      : server_([](const httpclient::testing::RecordedRequest&) {
          return FakeResponse::Json(200, "{}");
        }) {
    client_ = *httpclient::Client::New();
    auto cache = Cache::New(Context::Background(), cache::NewWCCacheConfig(),
                            [this](const Context&, const LoadKey& k, const std::optional<Loaded>&) {
                              ++loads_;
                              return Result<std::optional<Loaded>>(Loaded{"v-" + k.name});
                            });
    cache_ = *cache;
  }

  // Meets the primitive once.
  Status Call(const std::string& label, const Context& ctx) {
    if (label == "outbound_call") {
      httpclient::Request req;
      req.url = server_.BaseUrl() + "/probe";
      auto r = client_->Do(ctx, req);
      if (!r) return Fail(r.error());
      return {};
    }
    if (label == "semaphore") {
      if (auto st = semaphore_.Acquire(ctx); !st) return st;
      semaphore_.Release();
      return Done(label);
    }
    if (label == "single_flight") {
      auto out = flight_.Do("key", [this] { return ++flights_; });
      if (!out) return Fail(out.error());
      return {};
    }
    if (label == "clock_sleep") {
      if (auto st = SystemClock().SleepFor(1ms); !st) return st;
      return Done(label);
    }
    if (label == "context_wait") {
      if (auto st = ctx.WaitFor(1ms); !st) return st;
      return Done(label);
    }
    if (label == "cache_load") {
      auto v = cache_->GetOrLoad(ctx, LoadKey{"connection"});
      if (!v) return Fail(v.error());
      EXPECT_EQ(v->value, "v-connection");
      return {};
    }
    ADD_FAILURE() << "no primitive " << label;
    return {};
  }

  // How often the primitive has done its work: requests the server saw,
  // calls the single flight ran, loads the cache started, waits finished.
  int Effects(const std::string& label) const {
    if (label == "outbound_call") return static_cast<int>(server_.RequestCount());
    if (label == "single_flight") return flights_;
    if (label == "cache_load") return loads_;
    std::lock_guard lock(mu_);
    auto it = done_.find(label);
    return it == done_.end() ? 0 : it->second;
  }

 private:
  using Cache = cache::Cache<LoadKey, Loaded>;

  Status Done(const std::string& label) {
    std::lock_guard lock(mu_);
    ++done_[label];
    return {};
  }

  FakeServer server_;
  std::shared_ptr<httpclient::Client> client_;
  sync::WeightedSemaphore semaphore_{4};
  sync::SingleFlight<int> flight_;
  std::atomic<int> flights_{0};
  std::atomic<int> loads_{0};
  std::shared_ptr<Cache> cache_;
  mutable std::mutex mu_;
  std::map<std::string, int> done_;
};

std::string ParamName(const ::testing::TestParamInfo<Primitive>& info) { return info.param.label; }

class PrimitiveTest : public ::testing::TestWithParam<Primitive> {
 protected:
  Waits waits_;
};

// Free units, no other call in flight, a wait of a millisecond: refused all
// the same, before anything is done.
TEST_P(PrimitiveTest, FailsAtOnceInsideNoBlockingScope) {
  const Primitive& p = GetParam();
  Status st;
  {
    NoBlockingScope scope;
    st = waits_.Call(p.label, Context::Background());
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsWouldBlock(st.error())) << st.error().Message();
  EXPECT_EQ(waits_.Effects(p.label), 0);
  // Where waiting is allowed the same call does its work.
  ASSERT_TRUE(waits_.Call(p.label, Context::Background()));
  EXPECT_EQ(waits_.Effects(p.label), 1);
}

TEST_P(PrimitiveTest, AbortsASanitizedBuildOnAnIoThreadOutsideAnyScope) {
  if (!AbortsOnBlockingCall()) GTEST_SKIP() << "only a BRX_SANITIZE build aborts";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Primitive& p = GetParam();
  EXPECT_DEATH(
      {
        IoThreadMark io_thread;
        (void)waits_.Call(p.label, Context::Background());
      },
      "blocking call on an I/O thread: " + p.name);
}

// Where each run of an authenticator happened, and how it ended.
struct Run {
  bool io_thread;
  bool blocking_allowed;
  bool would_block;
};

class Runs {
 public:
  void Add(Run r) {
    std::lock_guard lock(mu_);
    runs_.push_back(r);
  }
  std::vector<Run> Get() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
};

// Hands every request an authenticator that records its runs around
// `inner`, which meets the primitive.
class RecordingResolver : public AuthenticatorResolver {
 public:
  RecordingResolver(std::shared_ptr<authenticator::WorkloadAuthenticator> inner,
                    std::shared_ptr<Runs> runs)
      : inner_(std::move(inner)), runs_(std::move(runs)) {}

  Result<authenticator::RequestAuthenticator> GetWorkloadAuthenticator(const Context&,
                                                                       std::string_view,
                                                                       std::string_view) override {
    return authenticator::RequestAuthenticator(std::make_unique<Recording>(inner_, runs_));
  }

 private:
  class Recording : public authenticator::WorkloadAuthenticator {
   public:
    Recording(std::shared_ptr<authenticator::WorkloadAuthenticator> inner,
              std::shared_ptr<Runs> runs)
        : inner_(std::move(inner)), runs_(std::move(runs)) {}
    Result<models::WorkloadAuthDetails> AuthenticateAndExtractFields(
        const Context& ctx, const authenticator::IdentityDocument& doc) override {
      auto details = inner_->AuthenticateAndExtractFields(ctx, doc);
      runs_->Add({OnIoThread(), BlockingAllowed(), !details && IsWouldBlock(details.error())});
      return details;
    }
    Result<authenticator::IdentityDocument> ExtractWorkloadIdentityDocument(
        const Context& ctx, const api::models::IssueRequest& request) override {
      return inner_->ExtractWorkloadIdentityDocument(ctx, request);
    }
    const authenticator::ConnectionConfig& GetConfig() const override {
      return inner_->GetConfig();
    }
    std::string JWKProof() const override { return inner_->JWKProof(); }

   private:
    std::shared_ptr<authenticator::WorkloadAuthenticator> inner_;
    std::shared_ptr<Runs> runs_;
  };

  std::shared_ptr<authenticator::WorkloadAuthenticator> inner_;
  std::shared_ptr<Runs> runs_;
};

// Meets one primitive while authenticating, and wraps what it fails with
// as authenticators do.
class WaitingAuthenticator : public authenticator::WorkloadAuthenticator {
 public:
  WaitingAuthenticator(Waits& waits, std::string label, authenticator::ConnectionConfig config)
      : waits_(waits), label_(std::move(label)), config_(std::move(config)) {}
  Result<models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context& ctx, const authenticator::IdentityDocument&) override {
    if (auto st = waits_.Call(label_, ctx); !st) {
      return Fail(
          errors::kUnknownInternalError.Wrap(Error::Wrap("checking the workload", st.error())));
    }
    return models::WorkloadAuthDetails{{}, "workload"};
  }
  Result<authenticator::IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context&, const api::models::IssueRequest&) override {
    return authenticator::IdentityDocument(std::string("doc"));
  }
  const authenticator::ConnectionConfig& GetConfig() const override { return config_; }
  std::string JWKProof() const override { return ""; }

 private:
  Waits& waits_;
  std::string label_;
  authenticator::ConnectionConfig config_;
};

std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse> Connection(std::string type) {
  auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  c->WorkloadConnectionType = std::move(type);
  c->TeamId = "tid";
  c->WorkloadConnectionId = "cid";
  c->Name = "deploy";
  c->TokenTtlInSeconds = 300;
  c->WorkloadIdentityClaim = "sub";
  c->AwsIamConfig = xrm::WorkloadConnectionAWSIAMConfig{"123456789012"};
  return c;
}

// The issue-token route over the real service, with one resolver.
class InlineRoad {
 public:
  explicit InlineRoad(std::shared_ptr<AuthenticatorResolver> resolver) {
    static const std::shared_ptr<const signer::Signer> keys = [] {
      auto k = signer::NewSigner();  // its RSA key is slow to make: once
      return k ? *k : nullptr;
    }();
    EXPECT_TRUE(keys);
    TokenIssuerOptions opts;
    opts.logger = log_.Logger();
    auto issuer = NewTokenIssuer("issuer-id", SignerOf(keys), std::move(resolver), opts);
    servertools::ServerConfig cfg = servertools::NewServerConfig(servertools::testing::FreePort());
    cfg.MinFailureDuration = Duration::zero();
    auto s =
        svc::NewService(cfg, {svc::WithCtxOption(ctx_), svc::WithListenHost("127.0.0.1"),
                              svc::WithLogger(log_.Logger()),
                              svc::WithTokenIssuerHandler(api::server::IssueTokenRoutes(issuer))});
    EXPECT_TRUE(s) << s.error().Message();
    service_ = std::move(*s);
    runner_ = std::thread([this] { (void)service_->Run(); });
    EXPECT_TRUE(service_->IsReady()->WaitFor(5s));
  }
  ~InlineRoad() {
    cancel_();
    if (runner_.joinable()) runner_.join();
  }

  // The issue-token answer: its status and the token's claims.
  struct Answer {
    int status = 0;
    std::string body;
    std::string subject;
  };
  Answer Issue(std::string_view body) {
    auto c = servertools::testing::Client::Connect(service_->Port());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return {};
    auto r = (*c)->Do("POST", "/v1/teams/acme/workloads/deploy/issue_token",
                      {{"Content-Type", "application/json"}}, body);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    Answer a{r->status, r->body, ""};
    auto doc = json::ParseDocument(r->body);
    if (doc && doc->Find("token")) {
      std::string token = doc->Find("token")->AsString();
      std::size_t dot = token.find('.');
      auto payload = base64::Decode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1),
                                    base64::kRawUrl);
      if (auto claims = json::ParseDocument(payload.value_or(""))) {
        if (const auto* sub = claims->Find("sub")) a.subject = sub->AsString();
      }
    }
    return a;
  }

  servertools::testing::CaptureLog log_;

 private:
  CancelFunc cancel_;
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  std::unique_ptr<svc::Service> service_;
  std::thread runner_;
};

// Tried on the I/O thread, refused there, then run on the worker pool.
void ExpectRewound(const std::vector<Run>& runs) {
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].io_thread);
  EXPECT_FALSE(runs[0].blocking_allowed);
  EXPECT_TRUE(runs[0].would_block);
  EXPECT_FALSE(runs[1].io_thread);
  EXPECT_TRUE(runs[1].blocking_allowed);
  EXPECT_FALSE(runs[1].would_block);
}

TEST_P(PrimitiveTest, OnTheInlineRoadSendsTheRequestToTheWorkerPool) {
  const Primitive& p = GetParam();
  auto runs = std::make_shared<Runs>();
  InlineRoad road(std::make_shared<RecordingResolver>(
      std::make_shared<WaitingAuthenticator>(waits_, p.label, Connection("JWT")), runs));
  auto answer = road.Issue(R"({"credential_type":"jwt","jwt":"a.b.c"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.subject, "bvx://acme/deploy/workload");
  ExpectRewound(runs->Get());
  EXPECT_EQ(waits_.Effects(p.label), 1);  // only the worker pool's run did it
  EXPECT_EQ(road.log_.WaitFor("request/response").size(), 1u);
}

// The AWS IAM authenticator's STS call goes through the HTTP client, and
// its failure through the STS client, the code table and the token
// issuer: the refusal survives them all.
class AWSIAMInlineRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The oracle's requests are kept between runs: STS's clock stands at
    // the moment this one was signed.
    auto rebuilt = authenticator::awsiam::ValidateAndRebuildRequest(Wire());
    ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
    clock_.Set((*rebuilt)->SignedAt());
  }

  std::shared_ptr<authenticator::awsiam::Authenticator> New() {
    namespace awssts = authenticator::awssts;
    auto client =
        awssts::Client::NewClient({awssts::WithSignTimeWindow(authenticator::awsiam::kSignWindow,
                                                              authenticator::awsiam::kSignWindow),
                                   awssts::WithHTTPDoer(sts_.Doer()), awssts::WithClock(&clock_)});
    auto a = authenticator::awsiam::Authenticator::NewAuthenticator(
        Connection("AWS_IAM"), {authenticator::awsiam::WithIdentityClient(
                                   authenticator::awsiam::NewSTSIdentityClient(client))});
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::shared_ptr<authenticator::awsiam::Authenticator>(std::move(*a)) : nullptr;
  }

  api::models::AWSSignedRequest Wire() const {
    return {base64::Encode(signed_.body, base64::kStd),
            base64::Encode(testing::sts::HeadersJSON(signed_.headers), base64::kStd),
            signed_.method};
  }
  std::string Body() const {
    const api::models::AWSSignedRequest w = Wire();
    return R"({"credential_type":"aws_iam","aws_signed_request":{"method":")" + w.method +
           R"(","headers":")" + w.headers + R"(","body":")" + w.body + R"("}})";
  }

  testing::sts::FakeSTS sts_;
  testing::sts::Presigned signed_ = testing::sts::Presign("--region us-west-2");
  FakeClock clock_;
};

TEST_F(AWSIAMInlineRoadTest, ErrWouldBlockSurvivesEveryWrapper) {
  auto a = New();
  api::models::IssueRequest request;
  request.credential_type = "aws_iam";
  request.aws_signed_request = Wire();
  auto doc = a->ExtractWorkloadIdentityDocument(Context::Background(), request);
  ASSERT_TRUE(doc) << doc.error().Message();
  NoBlockingScope scope;
  auto details = a->AuthenticateAndExtractFields(Context::Background(), *doc);
  ASSERT_FALSE(details);
  EXPECT_TRUE(IsWouldBlock(details.error())) << details.error().Message();
  EXPECT_FALSE(errors::FindInternalCode(details.error()));  // not an STS outage
  EXPECT_TRUE(sts_.Requests().empty());
  EXPECT_TRUE(IsWouldBlock(authenticator::awsiam::ToErrCode(ErrWouldBlock())));
}

TEST_F(AWSIAMInlineRoadTest, IsRewoundToTheWorkerPoolAndAnswered) {
  sts_.Answer(testing::sts::XMLIdentity("123456789012",
                                        "arn:aws:sts::123456789012:assumed-role/deployer/build-42",
                                        "AROA3XFRBF535PLBIFPI4:build-42"));
  auto runs = std::make_shared<Runs>();
  InlineRoad road(std::make_shared<RecordingResolver>(New(), runs));
  auto answer = road.Issue(Body());
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.subject, "bvx://acme/deploy/assumed-role%2Fdeployer");
  ExpectRewound(runs->Get());
  EXPECT_EQ(sts_.Requests().size(), 1u);  // the inline attempt sent nothing
}

INSTANTIATE_TEST_SUITE_P(Primitives, PrimitiveTest, ::testing::ValuesIn(AllPrimitives()),
                         ParamName);

}  // namespace
}  // namespace brenvix::tokenissuer
