// Start-up of the Conjur API and SIGHUP reloads of a real mapping file.
#include "token-issuer/conjur/wiring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/httpclient/testing/fake_server.h"
#include "token-issuer/conjur/mapper_adapter.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjur/sighup.h"
#include "token-issuer/conjur/testing_fakes.h"
#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::conjur {
namespace {

using servertools::testing::CaptureLog;

// Only the Conjur path varies; the target is secret "db" whatever the path, so one scripted value
// serves every variant. Doubled braces are fmt escapes: "conjur-{{app}}" reaches the file as
// "conjur-{app}", the mapper's own placeholder.
std::string Mapping(std::string_view conjur_path) {
  return fmt::format(R"hcl(
defaults {{
  team           = "team-a"
  brenvix_url    = "https://bvx.example.com"
  conjur_account = "myorg"
}}
secrets {{
  override "db" {{
    conjur_path    = "{}"
    type           = "static_secret"
    resource_group = "rg"
    project        = "proj"
    secret_name    = "db"
  }}
}}
identities {{
  rule "hosts" {{
    priority            = 10
    regexp              = "^host/(?P<app>[a-z]+)$"
    workload_connection = "conjur-{{app}}"
    role_hint           = "reader"
    identity            = "{{app}}"
  }}
}}
)hcl",
                     conjur_path);
}

// A 23 KB file nesting one value ten thousand parentheses deep: without a
// depth limit its parse overflows the stack.
std::string NestedMapping() {
  return "defaults {\n  team = " + std::string(10000, '(') + "\"acme\"" + std::string(10000, ')') +
         "\n  brenvix_url = \"https://bvx.example.com\"\n}\n";
}

// Owns a path in the test's temporary directory. The file itself appears with the first Write and
// is removed by the destructor, also when an assertion leaves the test early.
class MappingFile {
 public:
  // Named after the process too: two runs of the suite may run one test at once.
  explicit MappingFile(std::string name)
      : path_(::testing::TempDir() + std::to_string(::getpid()) + "-" + name) {}
  ~MappingFile() { std::remove(path_.c_str()); }
  // The stream is a temporary, so it is flushed and closed before Write returns; a SIGHUP sent
  // right after finds the whole content.
  void Write(std::string_view content) const { std::ofstream(path_, std::ios::trunc) << content; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(MimicConfigPathTest, RelativePathsFollowTheConfigFile) {
  EXPECT_EQ(ResolveMimicConfigPath("mimic.hcl", "/etc/brenvix/token-issuer.hcl"),
            "/etc/brenvix/mimic.hcl");
  // The config file has no extension here: only its last path component is dropped, whatever it
  // looks like.
  EXPECT_EQ(ResolveMimicConfigPath("conf/mimic.hcl", "/etc/brenvix/token-issuer"),
            "/etc/brenvix/conf/mimic.hcl");
  EXPECT_EQ(ResolveMimicConfigPath("/srv/mimic.hcl", "/etc/brenvix/token-issuer.hcl"),
            "/srv/mimic.hcl");
  EXPECT_EQ(ResolveMimicConfigPath("mimic.hcl", ""), "mimic.hcl");
}

TEST(FileMapperLoaderTest, ResolvesThroughTheCompiledFile) {
  MappingFile file("conjur-mapping-loader.hcl");
  file.Write(Mapping("apps/db"));
  auto mapper = NewFileMapperLoader()(file.path(), {});
  ASSERT_TRUE(mapper) << mapper.error().error.Message();
  // Version 4 is nowhere in the file. It comes from the request and has to be carried into the
  // resolved secret.
  auto secret = (*mapper)->Resolve({"myorg", "variable", "apps/db", 4});
  ASSERT_TRUE(secret) << secret.error().Message();
  ASSERT_TRUE(*secret);
  EXPECT_EQ((*secret)->Type, "static_secret");
  EXPECT_EQ((*secret)->Version, 4);
  // The login matches "^host/(?P<app>[a-z]+)$" with app = "billing", which fills "conjur-{app}".
  // The rule sets no brenvix_url, so the one in defaults is expected.
  auto identity = (*mapper)->ResolveConjurIdentity({"myorg", "", "host/billing"});
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(identity->WorkloadConnectionName, "conjur-billing");
  EXPECT_EQ(identity->BrenvixURL, "https://bvx.example.com");
  // The leading blank is trimmed and the empty id skipped, so two inputs leave one entry.
  auto batch = (*mapper)->ResolveMulti({" apps/db", ""});
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 1u);

  // An unclosed block has to be reported as the load step, the one SetupConjur turns into "failed
  // to load Conjur mimic config".
  file.Write("defaults {");
  auto broken = NewFileMapperLoader()(file.path(), {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().step, MapperLoadFailure::Step::kLoad);
}

// A login resolved by the real rules and relayed as they say: team,
// connection and role hint filled from the login's captures.
TEST(MappedLoginTest, RulesDecideWhereTheLoginIsRelayed) {
  // Every request gets the same token, so what the test proves lies in the recorded requests and
  // not in the reply.
  httpclient::testing::FakeServer product([](const httpclient::testing::RecordedRequest&) {
    return httpclient::testing::FakeResponse::Json(200, "{\"token\":\"tok\"}");
  });
  MappingFile file("conjur-mapping-login.hcl");
  // The fake server's address is written in as brenvix_url, so the login is relayed to it and can
  // be recorded.
  file.Write(fmt::format(R"hcl(
defaults {{
  team           = "team-a"
  brenvix_url    = "{}"
  conjur_account = "myorg"
}}
identities {{
  rule "hosts" {{
    priority            = 10
    regexp              = "^host/(?P<app>[a-z]+)/(?P<stage>[a-z]+)$"
    team                = "apps-{{stage}}"
    workload_connection = "conjur-{{app}}"
    role_hint           = "{{stage}}-reader"
    identity            = "{{app}}@{{stage}}"
  }}
}}
)hcl",
                         product.BaseUrl()));
  auto mapper = NewFileMapperLoader()(file.path(), {});
  ASSERT_TRUE(mapper) << mapper.error().error.Message();
  testing::FakeFetchers fetchers;
  CaptureLog log;
  auto s = NewService(Context::Background(), fetchers.Get(), *mapper, {WithLogger(log.Logger())});
  ASSERT_TRUE(s);

  cs::AuthenticateRequestObject login;
  login.Account = "myorg";
  login.Login = "host/billing/prod";
  login.Body = []() -> Result<std::string> { return std::string("bvxkey_v1_KEY"); };
  auto got = (*s)->Authenticate(Context::Background(), login);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->VisitAuthenticateResponse().body, "tok");
  auto requests = product.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // "host/billing/prod" gives app = "billing" and stage = "prod". The rule's "apps-{stage}"
  // becomes "apps-prod" and takes the place of the default "team-a".
  EXPECT_EQ(requests[0].target, "/v1/teams/apps-prod/workloads/conjur-billing/issue_token");
  EXPECT_EQ(requests[0].body,
            "{\"api_key\":\"bvxkey_v1_KEY\",\"credential_type\":\"api_key\","
            "\"role_hint\":\"prod-reader\"}");
  // The identity is in neither the target nor the body sent, so the log record is where it can be
  // checked.
  auto resolved = log.WithMessage("resolved Conjur identity");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].Text("identity"), "billing@prod");

  // Another account is not this rule's.
  login.Account = "other";
  auto other = (*s)->Authenticate(Context::Background(), login);
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)->VisitAuthenticateResponse().status, 422);
  // The count is still 1: the refused login never reached the server.
  EXPECT_EQ(product.RequestCount(), 1u);
}

TEST(SIGHUPMappingReloadTest, ANewFileTakesEffectAndABrokenOneKeepsTheRules) {
  CaptureLog log;
  MappingFile file("conjur-mapping-reload.hcl");
  file.Write(Mapping("first/id"));
  MapperLoader loader = NewFileMapperLoader();
  auto initial = loader(file.path(), {});
  ASSERT_TRUE(initial);
  testing::FakeFetchers fetchers;
  // Both versions of the mapping lead to secret "db", so whether a read succeeds depends only on
  // the path being mapped.
  fetchers.values = {{"db", "value"}};
  auto s = NewService(Context::Background(), fetchers.Get(), *initial,
                      {WithLogger(log.Logger()), WithMapperLoader(loader)});
  ASSERT_TRUE(s);
  // Gives the HTTP status, or 0 when the service returns an error, which matches none of the
  // expected statuses.
  auto read = [&](std::string id) {
    auto got = (*s)->GetSecret(testing::WithToken("t"), {"myorg", "variable", id, {}});
    return got ? (*got)->VisitGetSecretResponse().status : 0;
  };
  EXPECT_EQ(read("first/id"), 200);

  CancelFunc cancel;
  // The callback captures s and file by reference, so the listener has to be stopped before they
  // go out of scope. It must also be running before the first kill, because the default action of
  // SIGHUP ends the process.
  auto listener = SIGHUPListener::Start(
      Context::Background().WithCancel(&cancel), [&] { (*s)->ReloadMimicConfig(file.path()); },
      log.Logger());
  ASSERT_TRUE(listener) << listener.error().Message();

  // Written before the signal, since the reload reads the file as soon as the signal is handled.
  file.Write(Mapping("second/id"));
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // The reload runs apart from this thread, so the test waits for its log line; a read made
  // earlier could still meet the old rules.
  ASSERT_EQ(log.WaitFor("SIGHUP: mimic config reloaded successfully").size(), 1u);
  EXPECT_EQ(read("second/id"), 200);
  // The new rules replace the old ones and are not merged with them, so the first path is no
  // longer mapped.
  EXPECT_EQ(read("first/id"), 422);

  const struct {
    std::string name;
    std::string content;
    std::string error_part;
  } broken[] = {
      {"unclosed block", "secrets {\n  override \"x\" {\n", "Unclosed configuration block"},
      {"nested too deep", NestedMapping(), "Nesting too deep"},
  };
  // Failure lines add up in the log, so round i waits for i + 1 of them and looks at failed[i],
  // the newest.
  for (std::size_t i = 0; i < std::size(broken); ++i) {
    file.Write(broken[i].content);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    auto failed = log.WaitFor("SIGHUP: failed to load mimic config", static_cast<int>(i + 1));
    ASSERT_EQ(failed.size(), i + 1) << broken[i].name;
    EXPECT_NE(failed[i].Text("error").value_or("").find(broken[i].error_part), std::string::npos)
        << broken[i].name << ": " << failed[i].Text("error").value_or("");
    EXPECT_EQ(read("second/id"), 200) << broken[i].name << ": the previous rules stay in force";
  }

  cancel();
  // Waits for the listener to finish before the locals its callback refers to are destroyed.
  log.WaitFor("context done, stopping SIGHUP listener");
}

// The key pool and the key cache run until the context ends; a test waits
// for both to stop before it leaves.
void StopAndWait(CancelFunc& cancel, const CaptureLog& log) {
  // The two messages are those RunInBackground logs. Each is expected exactly once, so a test that
  // calls this repeatedly clears the log in between.
  cancel();
  EXPECT_EQ(log.WaitFor("RSA key generator shutdown").size(), 1u);
  EXPECT_EQ(log.WaitFor("shared key cache shutdown").size(), 1u);
}

TEST(SetupConjurTest, OffBuildsNothingAndFailuresNameTheirStep) {
  CaptureLog log;
  // SetupConjur logs through the process-wide logger, so the capture is installed there and the
  // former logger put back at the end.
  logging::Logger saved = logging::GetLogger();
  logging::SetLogger(log.Logger());
  auto off = SetupConjur(Context::Background(), settings::Settings::ForTest({}));
  ASSERT_TRUE(off);
  // The call succeeded, yet the optional inside is empty: switched off is not a failure.
  EXPECT_FALSE(*off);

  // This failure comes before any thread is started, so no cancellable context is needed.
  auto no_path = SetupConjur(Context::Background(),
                             settings::Settings::ForTest({{"features.conjur_enabled", "true"}}));
  ASSERT_FALSE(no_path);
  EXPECT_EQ(no_path.error().message, "Conjur mimic config path is required when Conjur is enabled");

  // Unloadable files stop the start with the loader's error; one nested
  // past the parser's limit with its diagnostic.
  MappingFile file("conjur-mapping-setup.hcl");
  const struct {
    std::string content;
    std::string error_part;
  } broken[] = {
      {"defaults {", "Unclosed configuration block"},
      {NestedMapping(),
       ":2,509-510: Nesting too deep; Blocks and expressions may be nested at most 500 levels "
       "deep."},
  };
  for (const auto& b : broken) {
    file.Write(b.content);
    CancelFunc cancel;
    Context ctx = Context::Background().WithCancel(&cancel);
    // Removes the shutdown lines of the round before, so that StopAndWait finds exactly one of
    // each.
    log.Clear();
    auto failed = SetupConjur(ctx, settings::Settings::ForTest({{"features.conjur_enabled", "true"},
                                                                {"keygen.workers", "1"},
                                                                {"keygen.buffer_size", "1"},
                                                                {"mimic.conjur", file.path()}}));
    ASSERT_FALSE(failed) << b.error_part;
    EXPECT_EQ(failed.error().message, "failed to load Conjur mimic config");
    ASSERT_TRUE(failed.error().error);
    EXPECT_NE(failed.error().error->Message().find(b.error_part), std::string::npos)
        << failed.error().error->Message();
    // The load fails after the key pool and the cache have started, so even a failed start leaves
    // two tasks to stop.
    StopAndWait(cancel, log);
  }
  // Restored only once the background tasks have ended, since their last lines go through the
  // process-wide logger.
  logging::SetLogger(saved);
}

TEST(SetupConjurTest, OnGivesTheRoutesOption) {
  CaptureLog log;
  logging::Logger saved = logging::GetLogger();
  logging::SetLogger(log.Logger());
  MappingFile file("conjur-mapping-setup-ok.hcl");
  file.Write(Mapping("apps/db"));
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  auto on = SetupConjur(ctx, settings::Settings::ForTest({{"features.conjur_enabled", "true"},
                                                          {"keygen.workers", "1"},
                                                          {"keygen.buffer_size", "1"},
                                                          {"mimic.conjur", file.path()}}));
  ASSERT_TRUE(on) << on.error().message << ": "
                  << (on.error().error ? on.error().error->Message() : "");
  // The outer value says that start-up succeeded, the inner one that there are routes to mount.
  EXPECT_TRUE(*on);
  EXPECT_EQ(log.WithMessage("starting Conjur API endpoints").size(), 1u);
  StopAndWait(cancel, log);
  // Only a successful start has a listener, so this wait is made here and not in StopAndWait.
  EXPECT_EQ(log.WaitFor("context done, stopping SIGHUP listener").size(), 1u);
  logging::SetLogger(saved);
}

}  // namespace
}  // namespace brenvix::conjur
