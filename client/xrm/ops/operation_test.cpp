// The execute step as the product sees it (the raw request target, headers
// and body bytes) and as a caller sees it (result, response, error), through
// generated operations against a recording fake product.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/xrm/api_client.h"
#include "client/xrm/errors.h"
#include "client/xrm/ops/ops.h"
#include "platform/httpclient/testing/fake_server.h"

namespace xrm {
namespace {

using brenvix::Context;
using brenvix::Error;
using brenvix::httpclient::Response;
using brenvix::httpclient::testing::FakeResponse;
using brenvix::httpclient::testing::FakeServer;
using brenvix::httpclient::testing::RecordedRequest;

// What one execution gave back, whatever the operation's result type.
struct Got {
  // Stays false for operations without a result type, even when they succeed.
  bool has_result = false;
  std::optional<Response> response;
  std::optional<Error> error;
};
// Flattens the typed results into one shape so that a single table can hold operations of
// different result types. The void form needs its own branch because it carries no result to ask
// about.
template <typename T>
Got Seen(const ExecuteResult<T>& r) {
  if constexpr (std::is_void_v<T>) {
    return Got{false, r.response, r.error};
  } else {
    return Got{r.result.has_value(), r.response, r.error};
  }
}

// Shared set-up: a fake server that gives `answer_` to whatever it is asked, and a client pointed
// at it. A test sets the answer, executes an operation, then looks at the result and at the
// recorded request.
class OpsTest : public ::testing::Test {
 protected:
  // The handler reads `answer_` when a request arrives, so changing it between calls changes the
  // next reply. The lookup passed last finds nothing, which leaves the client configured by the
  // options given here.
  OpsTest()
      : server_([this](const RecordedRequest&) { return answer_; }),
        client_(*NewAPIClient({WithHost(server_.BaseUrl()), WithTrustedDomainOverride("127.0.0.1"),
                               WithNoAuthorization(), WithClientFeatures({})},
                              [](std::string_view) { return std::optional<std::string>(); })) {}

  const APIClient& c() const { return *client_; }
  Context ctx() const { return Context::Background(); }
  void Answer(int status, std::string body) { answer_ = FakeResponse::Json(status, std::move(body)); }
  // Needs at least one recorded request, since back() on an empty list is undefined. Tests
  // therefore check that the call was sent or succeeded first.
  RecordedRequest Last() const { return server_.Requests().back(); }
  std::size_t Sent() const { return server_.RequestCount(); }

  // The keys are given as kty, x, crv, while the expected request bodies have them sorted, so the
  // tests also see that the writer orders them. EXPECT is used because ASSERT cannot leave a
  // function that returns a value.
  static WorkloadConnectionBecomeIssuerRequest IssuerBody() {
    WorkloadConnectionBecomeIssuerRequest b;
    EXPECT_TRUE(Unmarshal(R"({"public_key":{"kty":"OKP","x":"abc","crv":"Ed25519"}})", b));
    return b;
  }

  // Declaration order matters: the handler reads `answer_` and the client is built from the
  // server's address, so the answer comes first, then the server, then the client.
  FakeResponse answer_ = FakeResponse::Json(200, "{}");
  FakeServer server_;
  std::shared_ptr<APIClient> client_;
};

// ---------------------------------------------------------------- requests

struct Wire {
  // Shown as the trace of a failing row.
  std::string name;
  std::function<Got(const APIClient&, const Context&)> run;
  std::string method;
  std::string target;  // raw, escapes and query as sent
  std::optional<std::string> content_type;  // nullopt: no such header
  std::optional<std::string> accept;
  // Name and expected value. A nullopt means the header must be absent, while an empty text means
  // it must be present and empty.
  std::vector<std::pair<std::string, std::optional<std::string>>> headers;
  // Compared byte for byte, so key order and spacing count.
  std::string body;
};

// One row for each rule of building a request: the operation runs once against a plain 200 answer,
// and the recorded request is compared with the row.
TEST_F(OpsTest, RequestsOnTheWire) {
  // The text has 29 characters in 58 bytes. The role name's limit is 29, so a check that counted
  // bytes would refuse it.
  const std::string two_byte_29 = [] {
    std::string s;
    for (int i = 0; i < 29; ++i) s += "\xc3\xa9";  // é
    return s;
  }();
  // Escaping works on bytes, so each character becomes two escapes of three characters: 29 times 6
  // gives 174 characters in the target.
  std::string escaped_29;
  for (int i = 0; i < 29; ++i) escaped_29 += "%C3%A9";
  const std::vector<Wire> cases = {
      {"become issuer: segment escaping, empty If-None-Match, JSON body",
       [](const APIClient& c, const Context& x) {
         // The slash inside the name must become `%2F`, or it would split the name into two
         // segments. The empty If-None-Match was set by the caller and is sent as an empty header.
         return Seen(c.WorkloadConnectionsAPI->WorkloadConnectionBecomeIssuer(x, "acme", "a/b c")
                         .WorkloadConnectionBecomeIssuerRequest(IssuerBody())
                         .IfNoneMatch("")
                         .Execute());
       },
       "POST",
       "/v1/_internal/teams/acme/connections/workloads/a%2Fb%20c/become-issuer",
       "application/json",
       "application/json",
       {{"If-None-Match", ""}},
       R"({"public_key":{"crv":"Ed25519","kty":"OKP","x":"abc"}})"},
      {"become issuer: 255 characters pass",
       [](const APIClient& c, const Context& x) {
         // 255 is the longest name allowed; the refusal table has the matching row of 256.
         return Seen(
             c.WorkloadConnectionsAPI->WorkloadConnectionBecomeIssuer(x, "t", std::string(255, 'n'))
                 .WorkloadConnectionBecomeIssuerRequest(IssuerBody())
                 .Execute());
       },
       "POST",
       "/v1/_internal/teams/t/connections/workloads/" + std::string(255, 'n') + "/become-issuer",
       "application/json",
       "application/json",
       {{"If-None-Match", std::nullopt}},
       R"({"public_key":{"crv":"Ed25519","kty":"OKP","x":"abc"}})"},
      {"validation metadata: GET, no Content-Type, no If-None-Match unless set",
       [](const APIClient& c, const Context& x) {
         // An unescaped `?` in the key id would start the query string and cut the path short, so
         // it goes out as `%3F`.
         return Seen(c.WorkloadConnectionsAPI
                         ->GetWorkloadConnectionAPIKeyValidationMetadata(x, "t", "wc;1", "k?1")
                         .Execute());
       },
       "GET",
       "/v1/_internal/teams/t/connections/workloads/wc%3B1/api-keys/k%3F1",
       std::nullopt,
       "application/json",
       {{"If-None-Match", std::nullopt}},
       ""},
      {"kept and escaped bytes of a segment",
       [](const APIClient& c, const Context& x) {
         // The first value consists of characters that stay as they are in a segment, the second
         // of ones that must be escaped. The percent sign is among the latter, so a value that
         // already looks escaped is not taken for an escape.
         return Seen(c.WorkloadRolesAPI->GetWorkloadRole(x, "$&+:=@-._~", ",%\"#").Execute());
       },
       "GET",
       "/v1/teams/$&+:=@-._~/workload-roles/%2C%25%22%23",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"role name: 29 two-byte characters pass",
       [two_byte_29](const APIClient& c, const Context& x) {
         return Seen(c.WorkloadRolesAPI->GetWorkloadRoleAuthzDetails(x, "t", two_byte_29).Execute());
       },
       "GET",
       "/v1/_internal/teams/t/workload-roles/" + escaped_29 + "/authz-details",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"list: no setter, no query string",
       [](const APIClient& c, const Context& x) {
         return Seen(c.WorkloadConnectionsAPI->ListWorkloadConnections(x, "t").Execute());
       },
       "GET",
       "/v1/teams/t/connections/workloads",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"list: zero, false and empty are sent; a multi list repeats its key in order",
       [](const APIClient& c, const Context& x) {
         // Setting a parameter is what sends it, not its value, so zero, false and empty text
         // appear. The setters run in another order than the target shows: keys come out sorted,
         // while the three types keep their given order. A space becomes `+` here, unlike the
         // `%20` of a path segment.
         return Seen(c.WorkloadConnectionsAPI->ListWorkloadConnections(x, "t")
                         .Type_({WorkloadConnectionType("JWT"), WorkloadConnectionType("API_KEY"),
                                 WorkloadConnectionType("no such type")})
                         .Count(0)
                         .Descending(false)
                         .Contains("")
                         .Execute());
       },
       "GET",
       "/v1/teams/t/connections/workloads?contains=&count=0&descending=false&type=JWT&type=API_KEY"
       "&type=no+such+type",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"list: an empty multi list adds nothing; a negative count keeps its sign",
       [](const APIClient& c, const Context& x) {
         // The id list is set but empty, and with no entry there is no key to write.
         return Seen(
             c.UsersAPI->ListUsers(x, "t").Id({}).Count(-3).IncludeServiceUsers("yes").Execute());
       },
       "GET",
       "/v1/teams/t/users?count=-3&include_service_users=yes",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"list: ids repeat, the first first",
       [](const APIClient& c, const Context& x) {
         // Duplicates are passed on as given: x, y, x yields three pairs.
         return Seen(c.ActiveDirectoryAccountsAPI->ListAllActiveDirectoryAccountsForSecurityAdmin(x, "t")
                         .AdConnectionId({"x", "y", "x"})
                         .Execute());
       },
       "GET",
       "/v1/teams/t/all_active_directory_accounts?ad_connection_id=x&ad_connection_id=y"
       "&ad_connection_id=x",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"servers: the one capitalised query key",
       [](const APIClient& c, const Context& x) {
         return Seen(c.TeamsAPI->ListServers(x, "t").AdServers(true).Execute());
       },
       "GET",
       "/v1/teams/t/servers?AdServers=true",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"optional body not set: PUT without body, still a JSON Content-Type",
       [](const APIClient& c, const Context& x) {
         // Content-Type follows the media types the operation declares, not the presence of a
         // body, so it is sent here with zero body bytes.
         return Seen(c.WorkloadRolesAPI->UpdateWorkloadRole(x, "t", "r1").Execute());
       },
       "PUT",
       "/v1/teams/t/workload-roles/r1",
       "application/json",
       "application/json",
       {},
       ""},
      {"required If-Match may be empty",
       [](const APIClient& c, const Context& x) {
         // The required check asks whether the setter was called, not whether the text is
         // non-empty. Refusing the empty value here would break a caller that sends it on purpose.
         UpdateWorkloadConnectionStatusRequest body;
         body.Status = WorkloadConnectionStatus("ACTIVE");
         return Seen(c.WorkloadConnectionsAPI->UpdateWorkloadConnectionStatus(x, "t", "wc")
                         .IfMatch("")
                         .UpdateWorkloadConnectionStatusRequest(body)
                         .Execute());
       },
       "PUT",
       "/v1/teams/t/connections/workloads/wc/status",
       "application/json",
       "application/json",
       {{"If-Match", ""}},
       R"({"status":"ACTIVE"})"},
      {"POST without body: no Content-Type",
       [](const APIClient& c, const Context& x) {
         // The counterpart of the row above for bodies: this operation declares no request media
         // type, so even a POST goes out without a Content-Type.
         return Seen(
             c.WorkloadConnectionsAPI->RevokeWorkloadConnectionAPIKey(x, "t", "c", "k").Execute());
       },
       "POST",
       "/v1/teams/t/connections/workloads/c/api-keys/k/revoke",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"a body that is a list goes out as one array",
       [](const APIClient& c, const Context& x) {
         // Two default records have no field set, so each is written as `{}` and the array still
         // shows both.
         std::vector<ReorderActiveDirectoryAccountRuleRequest> order(2);
         return Seen(c.ActiveDirectoryAccountsAPI->ReorderActiveDirectoryAccountRules(x, "t", "ad")
                         .ReorderActiveDirectoryAccountRuleRequest(order)
                         .Execute());
       },
       "POST",
       "/v1/teams/t/resource_assignment/active_directory/ad/rules/reorder",
       "application/json",
       "application/json",
       {},
       "[{},{}]"},
      {"a camel-case query key as the API spells it; no body, no media types",
       [](const APIClient& c, const Context& x) {
         // With no declared answer media type, the Accept header is left out instead of being sent
         // empty.
         return Seen(c.StagedServiceAccountsAPI->AssignStagedServiceAccount(x, "t", "s", "p")
                         .SkipRotation(true)
                         .Execute());
       },
       "PUT",
       "/v1/teams/t/resource_assignment/peoplestore/accounts/s/assign/p?skipRotation=true",
       std::nullopt,
       std::nullopt,
       {},
       ""},
      {"a path value named like a C++ keyword",
       [](const APIClient& c, const Context& x) {
         // The namespace holds a slash, which must stay inside its own segment.
         return Seen(c.AttributesAPI->FetchAttributeOption(x, "t", "ns/1", "a").Execute());
       },
       "GET",
       "/v1/teams/t/attributes/options/ns%2F1/a",
       std::nullopt,
       "application/json",
       {},
       ""},
      {"a deprecated twin on its own path",
       [](const APIClient& c, const Context& x) {
         return Seen(c.BrenvoInternalAPI->UpdateAppServiceAccountDeprecate(x, "sa1").Execute());
       },
       "PATCH",
       "/v1/app_service_accounts/sa1",
       "application/json",
       "application/json",
       {},
       ""},
      {"a CSV report asks for text/csv",
       [](const APIClient& c, const Context& x) {
         // The table's usual `{}` answer is fine for this operation too, because it takes the body
         // as text without reading it.
         return Seen(c.ReportsAPI->DownloadAccessReport(x, "t", "r1").Execute());
       },
       "GET",
       "/v1/teams/t/access_reports/r1/report",
       std::nullopt,
       "text/csv",
       {},
       ""},
  };
  for (const Wire& w : cases) {
    SCOPED_TRACE(w.name);
    Answer(200, "{}");
    // The server keeps counting over the whole table, so the count is compared with its value just
    // before this row. Exactly one more request rules out a silent retry.
    const std::size_t before = Sent();
    Got got = w.run(c(), ctx());
    // The streamed part is evaluated only if the check fails, and then there is an error to take
    // the message from.
    EXPECT_FALSE(got.error) << got.error->Message();
    ASSERT_EQ(Sent(), before + 1);
    const RecordedRequest r = Last();
    EXPECT_EQ(r.method, w.method);
    EXPECT_EQ(r.target, w.target);
    EXPECT_EQ(r.HasHeader("Content-Type"), w.content_type.has_value());
    if (w.content_type) {
      EXPECT_EQ(r.Header("Content-Type"), *w.content_type);
    }
    EXPECT_EQ(r.HasHeader("Accept"), w.accept.has_value());
    if (w.accept) {
      // The whole list of values is compared, so an Accept header sent twice would fail as well.
      EXPECT_EQ(r.HeaderValues("Accept"), std::vector<std::string>{*w.accept});
    }
    for (const auto& [name, value] : w.headers) {
      EXPECT_EQ(r.HasHeader(name), value.has_value()) << name;
      if (value) {
        EXPECT_EQ(r.Header(name), *value) << name;
      }
    }
    EXPECT_EQ(r.body, w.body);
  }
}

// Covers results that are not a single JSON record: text handed over untouched and an array at the
// top level.
TEST_F(OpsTest, TextAndBareListResults) {
  // A CSV answer is handed over as it came: it could never pass JSON decoding.
  answer_ = FakeResponse{200, {{"Content-Type", "text/csv"}}, "user,access\nana,\"r,w\"\n"};
  auto csv = c().ReportsAPI->DownloadAccessReport(ctx(), "t", "r1").Execute();
  ASSERT_FALSE(csv.error) << csv.error->Message();
  ASSERT_TRUE(csv.result);
  // The quotes, the comma inside them and the final newline are all still there.
  EXPECT_EQ(*csv.result, "user,access\nana,\"r,w\"\n");

  // A bare JSON array of records, in the order it came.
  Answer(200,
         R"([{"id":"2","name":"b","type":"folder","resource_group":{"id":"g","name":"G"},)"
         R"("project":{"id":"p","name":"P"}},{"id":"1","name":"a","type":"secret",)"
         R"("resource_group":{"id":"g","name":"G"},"project":{"id":"p","name":"P"}}])");
  auto list = c().BrenvoInternalAPI->ListSecrets(ctx()).Execute();
  ASSERT_FALSE(list.error) << list.error->Message();
  ASSERT_TRUE(list.result);
  ASSERT_EQ(list.result->size(), 2u);
  // The ids arrive as 2, then 1, and must stay so; a sorted list would fail here.
  EXPECT_EQ((*list.result)[0].Id, "2");
  EXPECT_EQ((*list.result)[1].Name, "a");
  EXPECT_EQ(Last().target, "/v1/internal/secrets");

  // An object where the array belongs is a decoding failure, not an empty list.
  Answer(200, "{}");
  auto wrong = c().BrenvoInternalAPI->ListSecrets(ctx()).Execute();
  EXPECT_TRUE(wrong.error);
}

// A setter returns a changed copy, so a builder can be kept and used as a base for several calls.
TEST_F(OpsTest, SetterLeavesItsBuilderAlone) {
  auto plain = c().WorkloadConnectionsAPI->GetWorkloadConnectionAuthzDetails(ctx(), "t", "wc");
  // `plain` must not gain the header set on `tagged`, which the next execution confirms.
  auto tagged = plain.IfNoneMatch("\"v1\"");
  ASSERT_FALSE(plain.Execute().error);
  EXPECT_FALSE(Last().HasHeader("If-None-Match"));
  // Here v2 is set on a temporary copy of `tagged`. The last execution then sends v1 again, so
  // executing and deriving both leave the builder as it was.
  ASSERT_FALSE(tagged.IfNoneMatch("\"v2\"").Execute().error);
  EXPECT_EQ(Last().Header("If-None-Match"), "\"v2\"");
  ASSERT_FALSE(tagged.Execute().error);
  EXPECT_EQ(Last().Header("If-None-Match"), "\"v1\"");
}

// ---------------------------------------------------------------- refusals

struct Refusal {
  std::string name;
  std::function<Got(const APIClient&, const Context&)> run;
  // Compared in full, because it must name the parameter the caller got wrong.
  std::string message;
};

// Each row must be stopped in the client, with the message of the first failed check. The order
// is: lengths and required values as the operation lists them, then path values that cannot be a
// segment.
TEST_F(OpsTest, ChecksRefuseBeforeSending) {
  // Builds a row's function from its values. They are captured by copy, since the parameters are
  // gone by the time the table is run.
  const auto issuer = [](std::string team, std::string name, bool body) {
    return [=](const APIClient& c, const Context& x) {
      auto b = c.WorkloadConnectionsAPI->WorkloadConnectionBecomeIssuer(x, team, name);
      // The setter returns a new builder, so the result has to be assigned back to take effect.
      if (body) b = b.WorkloadConnectionBecomeIssuerRequest(IssuerBody());
      return Seen(b.IfNoneMatch("").Execute());
    };
  };
  // No body is ever set here, so a row whose names pass ends at the missing body.
  const auto issue = [](std::string team, std::string conn) {
    return [=](const APIClient& c, const Context& x) {
      return Seen(c.WorkloadsAPI->IssueBVXToken(x, team, conn).Execute());
    };
  };
  // 256 characters in 512 bytes, one character above the limit of 255. Together with the passing
  // row of 29 two-byte characters this pins the unit to characters.
  std::string two_byte_256;
  for (int i = 0; i < 256; ++i) two_byte_256 += "\xc3\xa9";
  const std::vector<Refusal> cases = {
      {"empty name, no body: the length first", issuer("t", "", false),
       "workloadConnectionName must have at least 1 elements"},
      {"256 characters", issuer("t", std::string(256, 'n'), true),
       "workloadConnectionName must have less than 255 elements"},
      {"256 two-byte characters", issuer("t", two_byte_256, true),
       "workloadConnectionName must have less than 255 elements"},
      {"no body", issuer("t", "ci", false),
       "workloadConnectionBecomeIssuerRequest is required and must be specified"},
      {"issue: team before connection", issue("", ""), "teamName must have at least 1 elements"},
      {"issue: long team", issue(std::string(256, 't'), "c"),
       "teamName must have less than 255 elements"},
      {"issue: long connection", issue(std::string(255, 't'), std::string(256, 'c')),
       "connectionName must have less than 255 elements"},
      {"issue: no body", issue("t", "c"), "issueRequest is required and must be specified"},
      {"role name of 30",
       [](const APIClient& c, const Context& x) {
         // One above the limit of 29, which itself passes in the request table.
         return Seen(c.WorkloadRolesAPI->GetWorkloadRoleAuthzDetails(x, "t", std::string(30, 'r'))
                         .Execute());
       },
       "workloadRoleName must have less than 29 elements"},
      {"empty role name",
       [](const APIClient& c, const Context& x) {
         return Seen(c.WorkloadRolesAPI->GetWorkloadRoleAuthzDetails(x, "t", "").Execute());
       },
       "workloadRoleName must have at least 1 elements"},
      {"create role without body",
       [](const APIClient& c, const Context& x) {
         return Seen(c.WorkloadRolesAPI->CreateWorkloadRole(x, "t").Execute());
       },
       "workloadRole is required and must be specified"},
      {"status update: If-Match before body",
       [](const APIClient& c, const Context& x) {
         // Neither If-Match nor the body is set; the header is the one reported.
         return Seen(
             c.WorkloadConnectionsAPI->UpdateWorkloadConnectionStatus(x, "t", "wc").Execute());
       },
       "ifMatch is required and must be specified"},
      {"status update: body after If-Match",
       [](const APIClient& c, const Context& x) {
         // With If-Match given, the next check in line reports the missing body.
         return Seen(c.WorkloadConnectionsAPI->UpdateWorkloadConnectionStatus(x, "t", "wc")
                         .IfMatch("\"1\"")
                         .Execute());
       },
       "updateWorkloadConnectionStatusRequest is required and must be specified"},
      {"a path value \".\" would address the collection",
       [](const APIClient& c, const Context& x) {
         // Dots are left alone by segment escaping, so the value itself has to be refused.
         return Seen(c.WorkloadConnectionsAPI->DeleteWorkloadConnection(x, "t", ".").Execute());
       },
       "workloadConnectionId must not be \".\""},
      {"an empty path value would address the list",
       [](const APIClient& c, const Context& x) {
         // This operation reports no length error for an empty id; the general check of path
         // values catches it before sending.
         return Seen(c.WorkloadConnectionsAPI->GetWorkloadConnection(x, "acme", "").Execute());
       },
       "workloadConnectionId must not be empty"},
      {"an empty team name, after the other checks", issuer("", "ci", true),
       "teamName must not be empty"},
      {"empty values: the first in path order",
       [](const APIClient& c, const Context& x) {
         // Both ids are empty, and the one that comes earlier in the path is named.
         return Seen(
             c.WorkloadConnectionsAPI->RevokeWorkloadConnectionAPIKey(x, "t", "", "").Execute());
       },
       "workloadConnectionId must not be empty"},
      {"a path value \"..\" would address the parent",
       [](const APIClient& c, const Context& x) {
         return Seen(c.UsersAPI->GetUser(x, "..", "u").Execute());
       },
       "teamName must not be \"..\""},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.name);
    Got got = r.run(c(), ctx());
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Message(), r.message);
    // A refused call has no answer to show, so the response must be absent and not merely empty.
    EXPECT_FALSE(got.response);
    EXPECT_FALSE(got.has_result);
  }
  // Checked once after the loop: not one row of the table reached the server.
  EXPECT_EQ(Sent(), 0u);
}

// ---------------------------------------------------------------- answers

const NotFoundResponse* TypedNotFound(const Error& e, int status) {
  // Yields null if the error is of another kind, has another status or holds another record, since
  // a pointer any_cast does not throw. The pointer leads into the error, which must outlive it.
  const auto* typed = e.As<ErrNonDefaultResponse>();
  if (!typed || typed->StatusCode != status) return nullptr;
  return std::any_cast<NotFoundResponse>(&typed->Result);
}

struct Answered {
  std::string name;
  int status;
  std::string body;
  // Whether a result is expected; the test demands that exactly one of result and error is there.
  bool result;
  // Whether an answer is expected beside the outcome. A failed read of the body still leaves the
  // answer with the caller.
  bool response;
  std::string error;  // "" for none; a trailing "*" matches any rest
  // Makes the server drop the connection, so the call fails without an answer.
  bool drop = false;
  // Added to the headers the fake JSON answer already has.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// With a star, `boom*` would accept any text that starts with `boom`; without it the texts must be
// equal. The emptiness check comes first because back() on an empty text is undefined.
bool Matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*') return got.starts_with(want.substr(0, want.size() - 1));
  return got == want;
}

// Runs one operation against the ways an answer can turn out. For this operation 401 and 404 give
// a documented record and 500 and 503 the default APIError.
TEST_F(OpsTest, AnswersOfARecordOperation) {
  // The integer row uses 9223372036854775808, one above the largest int64, which must be an error
  // and not wrap around. A null body is no result at 200, yet at 401 it still gives the typed
  // error. The 429 row has a readable message, but its error stays the one about the wait, because
  // the body is not sorted in that case.
  const std::vector<Answered> cases = {
      {"200 JSON", 200, R"({"id":"wc1","name":"ci"})", true, true, ""},
      {"200 null", 200, "null", false, true, "no result in the answer: its body is null"},
      {"200 empty", 200, "", false, true, "error unmarshalling the raw HTTP response body: *"},
      {"200 not JSON", 200, "<html>", false, true,
       "error unmarshalling the raw HTTP response body: *"},
      {"200 a value of the wrong kind", 200, R"({"id":"wc1","name":5})", false, true,
       "error unmarshalling the raw HTTP response body: WorkloadConnection.name: expected "
       "string, found number 5"},
      {"200 an integer out of range", 200, R"({"token_ttl_in_seconds":9223372036854775808})", false,
       true, "error unmarshalling the raw HTTP response body: *"},
      {"204", 204, "", false, true, "no result in the answer: status 204 has no body"},
      {"304", 304, "", false, true, "no result in the answer: status 304 has no body"},
      {"404 empty", 404, "", false, true, "non-successful status code: 404"},
      {"404 typed", 404, R"({"code":404,"message":"gone"})", false, true,
       "got http status code 404, providing non-default result"},
      {"404 not JSON", 404, "<html>", false, true,
       "non-successful status code: 404: error unmarshalling response body into "
       "NotFoundResponse: *"},
      {"401 null", 401, "null", false, true,
       "got http status code 401, providing non-default result"},
      {"500 message", 500, R"({"message":"boom","errors":[{"path":"a","message":"b"}]})", false,
       true, "boom"},
      {"500 without a message", 500, "{}", false, true, "non-successful status code: 500"},
      {"429 whose wait does not read",
       429,
       R"({"message":"slow down"})",
       false,
       true,
       "error executing the API request: X-RateLimit-Retry-At \"soon\" is not a decimal integer",
       false,
       {{"X-RateLimit-Retry-At", "soon"}}},
      {"503 not an APIError", 503, R"({"message":5})", false, true,
       "non-successful status code: 503: error unmarshalling response body into APIError: *"},
      {"500 not JSON", 500, "oops", false, true,
       "non-successful status code: 500: error unmarshalling response body into APIError: *"},
      {"transport failure", 200, "", false, false, "error executing the API request: *", true},
  };
  for (const Answered& a : cases) {
    SCOPED_TRACE(a.name);
    // The answer is rebuilt for each row, so headers added or a drop set by an earlier row do not
    // carry over.
    answer_ = FakeResponse::Json(a.status, a.body);
    answer_.drop = a.drop;
    answer_.headers.insert(answer_.headers.end(), a.headers.begin(), a.headers.end());
    auto got = c().WorkloadConnectionsAPI->GetWorkloadConnection(ctx(), "t", "wc").Execute();
    EXPECT_EQ(got.result.has_value(), a.result);
    ASSERT_EQ(got.response.has_value(), a.response);
    if (a.response) {
      EXPECT_EQ(got.response->status, a.status);
      EXPECT_EQ(got.response->body, a.body);  // readable again
    }
    // Asserted, not just expected, so that a row with the wrong outcome stops before its message
    // is compared.
    ASSERT_EQ(got.error.has_value(), !a.error.empty());
    // One outcome or the other: never a result beside an error.
    EXPECT_NE(got.result.has_value(), got.error.has_value());
    if (got.error) {
      EXPECT_TRUE(Matches(got.error->Message(), a.error)) << got.error->Message();
      // An error about an answer carries the answer's status.
      EXPECT_EQ(StatusCodeOf(*got.error), a.response ? a.status : 0);
    }
  }
}

// The message is for people; here the error is taken apart by type, as a caller would do to decide
// what to do next.
TEST_F(OpsTest, ErrorValuesKeepTheirKind) {
  Answer(404, R"({"code":404,"message":"gone"})");
  auto nf = c().WorkloadConnectionsAPI->GetWorkloadConnection(ctx(), "t", "wc").Execute();
  ASSERT_TRUE(nf.error);
  const NotFoundResponse* rec = TypedNotFound(*nf.error, 404);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetCode(), 404);
  EXPECT_EQ(rec->GetMessage(), "gone");
  // Without guessing: the error names the record, holds the body as JSON,
  // and hands the record out by type.
  const auto* documented = nf.error->As<ErrNonDefaultResponse>();
  ASSERT_TRUE(documented);
  EXPECT_EQ(documented->Type, "NotFoundResponse");
  ASSERT_TRUE(documented->Body.Find("message"));
  EXPECT_EQ(documented->Body.Find("message")->AsString(), "gone");
  ASSERT_TRUE(documented->Get<NotFoundResponse>());
  EXPECT_EQ(documented->Get<NotFoundResponse>()->GetMessage(), "gone");
  // Asking for a record of another type yields null, so a caller can try several types in turn.
  EXPECT_FALSE(documented->Get<ConflictResponse>());
  EXPECT_EQ(StatusCodeOf(*nf.error), 404);
  // The status can be had from the error and from the execution result, and both must agree.
  EXPECT_EQ(nf.StatusCode(), 404);

  Answer(401, "null");
  auto ua = c().WorkloadConnectionsAPI->GetWorkloadConnection(ctx(), "t", "wc").Execute();
  ASSERT_TRUE(ua.error);
  const auto* typed = ua.error->As<ErrNonDefaultResponse>();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->StatusCode, 401);
  // The body was null and filled no field, but the record type still tells which documented answer
  // it was.
  EXPECT_TRUE(std::any_cast<UnauthorizedAccessResponse>(&typed->Result));

  // A typed decoding failure keeps the status error and the decoder's error.
  Answer(404, "<html>");
  auto bad = c().WorkloadConnectionsAPI->GetWorkloadConnection(ctx(), "t", "wc").Execute();
  ASSERT_TRUE(bad.error);
  // The status error comes first and the decoder's error second, so code looking for the status
  // finds it although decoding failed.
  ASSERT_EQ(bad.error->Causes().size(), 2u);
  EXPECT_EQ(bad.error->Causes()[0].Message(), "non-successful status code: 404");

  Answer(500, R"({"message":"boom","errors":[{"path":"a","message":"b"}]})");
  auto api = c().WorkloadConnectionsAPI->GetWorkloadConnection(ctx(), "t", "wc").Execute();
  ASSERT_TRUE(api.error);
  // A 500 is not documented for this operation, so the general error body is expected, with its
  // message, status and list of field errors.
  const APIError* body = api.error->As<APIError>();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Message, "boom");
  EXPECT_EQ(body->StatusCode, 500);
  EXPECT_EQ(StatusCodeOf(*api.error), 500);
  ASSERT_EQ(body->Errors.size(), 1u);
  EXPECT_EQ(body->Errors[0].Path, "a");

  // The same status is typed only where the operation documents it.
  Answer(404, R"({"message":"not typed here"})");
  // This operation does not document 404, so the record that the calls above gave for that status
  // must not appear.
  auto list = c().WorkloadRolesAPI->ListWorkloadRoles(ctx(), "t").Execute();
  ASSERT_TRUE(list.error);
  EXPECT_FALSE(list.error->As<ErrNonDefaultResponse>());
  EXPECT_EQ(list.error->Message(), "not typed here");

  Answer(409, R"({"message":"busy"})");
  auto rotate = c().WorkloadConnectionsAPI->RotateWorkloadConnectionAPIKey(ctx(), "t", "c", "k")
                    .Execute();
  ASSERT_TRUE(rotate.error);
  ASSERT_TRUE(rotate.error->As<ErrNonDefaultResponse>());
  EXPECT_TRUE(
      std::any_cast<ConflictResponse>(&rotate.error->As<ErrNonDefaultResponse>()->Result));
  // The same 409 answer is still in place, but revoking documents no record for it and gets the
  // APIError.
  auto revoke = c().WorkloadConnectionsAPI->RevokeWorkloadConnectionAPIKey(ctx(), "t", "c", "k")
                    .Execute();
  ASSERT_TRUE(revoke.error);
  EXPECT_TRUE(revoke.error->As<APIError>());

  // One status, two records: a relationship still in use answers 409 with
  // its own record on delete, the generic conflict on update.
  Answer(409, R"({"message":"in use"})");
  // The record type comes from the operation's own list of errors, so the body, which fits both,
  // does not decide it.
  auto del = c().RelationshipsAPI->DeleteRelationship(ctx(), "t", "r").Execute();
  ASSERT_TRUE(del.error);
  ASSERT_TRUE(del.error->As<ErrNonDefaultResponse>());
  EXPECT_TRUE(std::any_cast<RelationshipInUseConflict>(
      &del.error->As<ErrNonDefaultResponse>()->Result));
  auto upd = c().RelationshipsAPI->UpdateRelationship(ctx(), "t", "r")
                 .Relationship(Relationship())
                 .Execute();
  ASSERT_TRUE(upd.error);
  ASSERT_TRUE(upd.error->As<ErrNonDefaultResponse>());
  EXPECT_TRUE(
      std::any_cast<ConflictResponse>(&upd.error->As<ErrNonDefaultResponse>()->Result));
}

// Such an operation has only success or failure to report. The body must be empty or valid JSON,
// and what the JSON says is ignored: `[1]` passes, `<html>` does not.
TEST_F(OpsTest, AnswersOfOperationsWithoutRecord) {
  struct Case {
    int status;
    std::string body;
    bool ok;
  };
  // A completed change is never reported as a failure because its answer
  // carried no body.
  const std::vector<Case> cases = {
      {200, "", true}, {200, "{}", true}, {200, "[1]", true}, {204, "", true},
      {200, "<html>", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    Answer(k.status, k.body);
    auto got = c().WorkloadRolesAPI->DeleteWorkloadRole(ctx(), "t", "r").Execute();
    EXPECT_EQ(got.ok(), k.ok);
    // The answer is handed over in the failing row too, so a caller can still see its status of
    // 200.
    EXPECT_TRUE(got.response.has_value());
  }
  Answer(412, R"({"message":"stale"})");
  // Left at its defaults: setting the body satisfies the required check, whatever its fields hold.
  UpdateWorkloadConnectionStatusRequest body;
  auto stale = c().WorkloadConnectionsAPI->UpdateWorkloadConnectionStatus(ctx(), "t", "wc")
                   .IfMatch("\"1\"")
                   .UpdateWorkloadConnectionStatusRequest(body)
                   .Execute();
  ASSERT_TRUE(stale.error);
  ASSERT_TRUE(stale.response);
  const auto* typed = stale.error->As<ErrNonDefaultResponse>();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->StatusCode, 412);
  EXPECT_TRUE(std::any_cast<PreconditionFailedResponse>(&typed->Result));
}

// The result is a bare JSON string. A value the client does not list is kept as text and not
// refused, so a new status on the server does not break callers.
TEST_F(OpsTest, EnumerationResult) {
  Answer(200, R"("SYNC_FAILED")");
  auto got = c().ActiveDirectoryAccountsAPI->GetActiveDirectoryAccountSyncStatus(ctx(), "t", "ad")
                 .Execute();
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->value(), "SYNC_FAILED");

  Answer(200, R"("SOMETHING_NEW")");
  got = c().ActiveDirectoryAccountsAPI->GetActiveDirectoryAccountSyncStatus(ctx(), "t", "ad")
            .Execute();
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->value(), "SOMETHING_NEW");

  // An object is no enumeration text: there is an error and no result, while the body can still be
  // read from the answer.
  Answer(200, "{}");
  got = c().ActiveDirectoryAccountsAPI->GetActiveDirectoryAccountSyncStatus(ctx(), "t", "ad")
            .Execute();
  EXPECT_TRUE(got.error);
  EXPECT_FALSE(got.result);
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->body, "{}");
}

// The union of a setup token's details keys its member by "Type", which the
// member record has no field for: the union reads and writes it.
TEST_F(OpsTest, GatewaySetupTokenDetailsCarryTheirType) {
  GatewaySetupToken token;
  token.Id = "gst1";
  token.RegistrationType = GatewaySetupTokenRegistrationType("gateway-agent");
  GatewayAgent agent;
  agent.Labels = std::map<std::string, std::string>{{"zone", "a"}};
  // Assigning the member is the only step; the discriminator is not set, yet the body checked
  // below has to contain `Type`.
  token.Details.GatewayAgent = agent;
  // The answer says zone b where the request said a, so a result that merely echoed the request
  // would be noticed.
  Answer(200, R"({"id":"gst1","registration_type":"gateway-agent",)"
              R"("details":{"Type":"gateway-agent","labels":{"zone":"b"}}})");
  auto got =
      c().GatewaysAPI->CreateGatewaySetupToken(ctx(), "t").GatewaySetupToken(token).Execute();
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(Last().body, R"({"details":{"Type":"gateway-agent","labels":{"zone":"a"}},"id":"gst1",)"
                         R"("registration_type":"gateway-agent"})");
  ASSERT_TRUE(got.result->Details.GatewayAgent);
  EXPECT_EQ(got.result->Details.GatewayAgent->Labels->at("zone"), "b");
  // On reading, the tag is kept beside the member, and writing the details again gives back the
  // same text.
  EXPECT_EQ(got.result->Details.Discriminator, "gateway-agent");
  EXPECT_EQ(got.result->Details.MarshalJSON().value_or(""),
            R"({"Type":"gateway-agent","labels":{"zone":"b"}})");
}

// A redirect on the loopback host with a secret in the body: another port is
// another origin, and a host outside the rule is no target at all.
TEST_F(OpsTest, ARedirectTakesNoSecretElsewhere) {
  // Stands in for a foreign target and would answer 200, so a redirect that was followed would
  // look like a success.
  FakeServer elsewhere([](const RecordedRequest&) { return FakeResponse::Json(200, "{}"); });
  SecretCreateOrUpdateRequest body;
  body.Name = "db";
  body.ParentFolderId = "f1";
  body.SetPlainText(std::map<std::string, std::string>{{"password", "hunter2"}});
  for (const std::string& target :
       {elsewhere.BaseUrl() + "/v1/stolen",
        "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/stolen"}) {
    SCOPED_TRACE(target);
    // A 307 asks for the same method and body to be repeated at the new place, so following it
    // would hand over the password in the request.
    answer_ = FakeResponse::Json(307, "{}");
    answer_.headers.emplace_back("Location", target);
    auto got = c().SecretsAPI->CreateSecret(ctx(), "t", "rg", "p")
                   .SecretCreateOrUpdateRequest(body)
                   .Execute();
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.error->Message().starts_with("error executing the API request: redirect to \"" +
                                                 target + "\" not followed: "))
        << got.error->Message();
    EXPECT_FALSE(got.result);
    // The redirect answer itself is returned, so the caller can see the status and where it
    // pointed.
    ASSERT_TRUE(got.response);
    EXPECT_EQ(got.response->status, 307);
    EXPECT_EQ(StatusCodeOf(*got.error), 307);
  }
  // The error text alone would not prove that nothing was sent; the foreign server's count does,
  // for both targets.
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

}  // namespace
}  // namespace xrm
