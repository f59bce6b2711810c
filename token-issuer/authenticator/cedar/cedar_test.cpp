#include "token-issuer/authenticator/cedar/cedar.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::cedar {
namespace {

using json::Value;
using tokenissuer::models::AuthFields;

struct Line {
  logging::Level level;
  std::string message;
  std::vector<logging::Attr> attrs;

  const logging::Value* Find(std::string_view key) const {
    for (const auto& a : attrs) {
      if (a.key == key) return &a.value;
    }
    return nullptr;
  }
  std::optional<std::string> Text(std::string_view key) const {
    const logging::Value* v = Find(key);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v->get())) return *s;
    return std::nullopt;
  }
};

// Keeps every record, with the attributes of derived loggers in front.
class Recorder : public logging::Handler {
 public:
  explicit Recorder(std::shared_ptr<std::vector<Line>> lines, std::vector<logging::Attr> base = {})
      : lines_(std::move(lines)), base_(std::move(base)) {}
  bool Enabled(const Context&, logging::Level) const override { return true; }
  void Handle(const Context&, const logging::Record& r) const override {
    Line line{r.level, r.message, base_};
    line.attrs.insert(line.attrs.end(), r.attrs.begin(), r.attrs.end());
    lines_->push_back(std::move(line));
  }
  std::shared_ptr<const Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    std::vector<logging::Attr> all = base_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<Recorder>(lines_, std::move(all));
  }
  std::shared_ptr<const Handler> WithGroup(std::string) const override {
    return std::make_shared<Recorder>(lines_, base_);
  }

 private:
  std::shared_ptr<std::vector<Line>> lines_;
  std::vector<logging::Attr> base_;
};

class CedarCheckTest : public ::testing::Test {
 protected:
  CedarCheckTest() {
    config_.TeamId = "team-id-1";
    config_.WorkloadConnectionId = "conn-id-1";
    config_.Name = "deploy";
  }

  Status Run(std::string policy, const AuthFields& fields, const ClaimKinds& kinds = {}) {
    config_.CedarPolicy = std::move(policy);
    return Evaluate(ctx_, logger_, config_, "workload-7", fields, kinds);
  }

  std::vector<const Line*> At(logging::Level level) const {
    std::vector<const Line*> out;
    for (const Line& l : *lines_) {
      if (l.level == level) out.push_back(&l);
    }
    return out;
  }

  static void ExpectBare2120(const Status& s) {
    ASSERT_FALSE(s);
    EXPECT_EQ(tokenissuer::errors::FindInternalCode(s.error()),
              tokenissuer::errors::kInvalidTokenClaims);
    EXPECT_EQ(s.error().Message(), tokenissuer::errors::kInvalidTokenClaims.Error());
    EXPECT_TRUE(s.error().Causes().empty());
  }

  // The errors listed in the diagnostic of the one "deny" line.
  std::vector<std::string> DenyErrors() const {
    auto debug = At(logging::Level::kDebug);
    EXPECT_EQ(debug.size(), 1u);
    if (debug.size() != 1) return {};
    EXPECT_EQ(debug[0]->message, "deny");
    EXPECT_EQ(debug[0]->Text("decision"), "deny");
    EXPECT_EQ(debug[0]->Text("teamID"), "team-id-1");
    EXPECT_EQ(debug[0]->Text("wlConnID"), "conn-id-1");
    const logging::Value* diag = debug[0]->Find("diagnostic");
    EXPECT_NE(diag, nullptr);
    if (!diag) return {};
    const auto* group = std::get_if<logging::Value::Group>(&diag->get());
    EXPECT_NE(group, nullptr);
    if (!group) return {};
    for (const auto& a : *group) {
      if (a.key == "errors") return std::get<logging::Value::Strings>(a.value.get());
    }
    return {};
  }

  std::shared_ptr<std::vector<Line>> lines_ = std::make_shared<std::vector<Line>>();
  logging::Logger logger_{logging::NewContextHandler(std::make_shared<Recorder>(lines_))};
  Context ctx_ =
      Context::Background().WithValue(std::string(logging::kRequestIDKey), std::string("req-42"));
  xrm::WorkloadConnectionBecomeIssuerResponse config_;
};

constexpr const char* kSubIsAlice =
    "permit(principal, action, resource) when { principal.sub == \"alice\" };";

TEST_F(CedarCheckTest, NoPolicyAllowsWithOneWarning) {
  ASSERT_TRUE(Run("", {{"sub", Value::String("anyone")}}));
  ASSERT_EQ(lines_->size(), 1u);
  const Line& line = lines_->front();
  EXPECT_EQ(line.level, logging::Level::kWarn);
  EXPECT_EQ(line.message, "workload config has no Cedar policy to evaluate");
  EXPECT_EQ(line.Text("teamID"), "team-id-1");
  EXPECT_EQ(line.Text("wlConnID"), "conn-id-1");
  EXPECT_EQ(line.Text("request-id"), "req-42");
}

TEST_F(CedarCheckTest, TextClaimDecides) {
  EXPECT_TRUE(Run(kSubIsAlice, {{"sub", Value::String("alice")}}));
  EXPECT_TRUE(lines_->empty());  // an allow writes nothing

  ExpectBare2120(Run(kSubIsAlice, {{"sub", Value::String("bob")}}));
  EXPECT_TRUE(DenyErrors().empty());
  EXPECT_EQ(At(logging::Level::kDebug)[0]->Text("request-id"), "req-42");
}

TEST_F(CedarCheckTest, TextListGivesItsFirstElement) {
  const char* policy = "permit(principal, action, resource) when { principal.aud == \"api\" };";
  struct Case {
    std::vector<std::string> aud;
    bool allowed;
    bool warned;
  };
  const Case cases[] = {
      {{"api"}, true, false},
      {{"api", "other"}, true, true},
      {{"other", "api"}, false, true},
      {{}, false, false},  // adds nothing: the attribute is missing
  };
  for (const Case& c : cases) {
    lines_->clear();
    std::vector<Value> items;
    for (const auto& a : c.aud) items.push_back(Value::String(a));
    Status s = Run(policy, {{"aud", Value::Array(items)}}, JWTClaimKinds());
    EXPECT_EQ(s.has_value(), c.allowed) << c.aud.size();
    auto warns = At(logging::Level::kWarn);
    ASSERT_EQ(warns.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warns[0]->message, "claim is of type []string and has more than one value");
      EXPECT_EQ(warns[0]->Text("claim"), "aud");
      ASSERT_NE(warns[0]->Find("claims"), nullptr);
      EXPECT_EQ(std::get<std::uint64_t>(warns[0]->Find("claims")->get()), 2u);
      EXPECT_EQ(warns[0]->Text("teamID"), "team-id-1");
      EXPECT_EQ(warns[0]->Text("wlConnID"), "conn-id-1");
    }
  }
}

TEST_F(CedarCheckTest, GenericListOfTextsIsInvisibleAndNotLogged) {
  // No kind given: a JSON list, even of texts only, adds nothing.
  const char* policy = "permit(principal, action, resource) when { principal has groups };";
  ExpectBare2120(Run(policy, {{"groups", Value::Array({Value::String("a"), Value::String("b")})}}));
  EXPECT_TRUE(At(logging::Level::kWarn).empty());
}

TEST_F(CedarCheckTest, NonTextClaimsAreInvisible) {
  const std::pair<const char*, Value> claims[] = {
      {"n", Value::Int(5)},
      {"flag", Value::Bool(true)},
      {"obj", Value::Object({{"k", Value::String("v")}})},
      {"none", Value()},
  };
  for (const auto& [name, value] : claims) {
    lines_->clear();
    std::string policy = std::string("permit(principal, action, resource) when { principal.") +
                         name + " == \"5\" };";
    ExpectBare2120(Run(policy, {{name, value}}));
    // The missing attribute is an evaluation error, reported in the diagnostic.
    auto errors = DenyErrors();
    ASSERT_EQ(errors.size(), 1u) << name;
    EXPECT_NE(errors[0].find(name), std::string::npos) << errors[0];
    EXPECT_TRUE(At(logging::Level::kWarn).empty());
  }
}

TEST_F(CedarCheckTest, TimesAreInvisibleEvenAsText) {
  const char* policy = "permit(principal, action, resource) unless { principal has exp };";
  AuthFields fields = {{"exp", Value::String("2030-01-01T00:00:00Z")}};
  EXPECT_TRUE(Run(policy, fields, JWTClaimKinds()));
  // Without the JWT's typing the same text is an ordinary attribute.
  ExpectBare2120(Run(policy, fields));
}

TEST_F(CedarCheckTest, ForbidAloneDenies) {
  ExpectBare2120(Run("forbid(principal, action, resource);", {{"sub", Value::String("alice")}}));
  ExpectBare2120(Run("forbid(principal, action, resource) when { principal.sub == \"bob\" };",
                     {{"sub", Value::String("alice")}}));
}

TEST_F(CedarCheckTest, RequestNamesWorkloadActionAndConnectionByIds) {
  const char* by_id =
      "permit(principal == Workload::\"workload-7\", action == Action::\"getBVXAT\", "
      "resource == WorkloadConnection::\"team-id-1/connections/workloads/conn-id-1\");";
  EXPECT_TRUE(Run(by_id, {}));
  const char* by_name =
      "permit(principal, action, resource == "
      "WorkloadConnection::\"team-id-1/connections/workloads/deploy\");";
  ExpectBare2120(Run(by_name, {}));
  EXPECT_TRUE(Run("permit(principal, action, resource) when { context == {} };", {}));
}

TEST_F(CedarCheckTest, PolicyThatDoesNotParseIs2118WithTheParserError) {
  const char* bad[] = {
      "permit(principal, action, resource)",
      "permit(principal, action, resource); forbid(principal, action, resource);",
      "permit(principal == ?principal, action, resource);",
      "permit(principal, action, resource) when { nosuch(\"x\") };",
      "   ",
  };
  for (const char* text : bad) {
    lines_->clear();
    Status s = Run(text, {{"sub", Value::String("alice")}});
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(tokenissuer::errors::FindInternalCode(s.error()),
              tokenissuer::errors::kInvalidCedarPolicy);
    ASSERT_EQ(s.error().Causes().size(), 2u);
    std::string prefix = std::string(tokenissuer::errors::kInvalidCedarPolicy.Error()) + ": ";
    EXPECT_EQ(s.error().Message(), prefix + s.error().Causes()[1].Message());
    auto errs = At(logging::Level::kError);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0]->message, "failed to parse Cedar policy");
    EXPECT_EQ(errs[0]->Text("error"), s.error().Message());
    EXPECT_EQ(errs[0]->Text("cedarPolicy"), text);
    EXPECT_EQ(errs[0]->Text("teamID"), "team-id-1");
    EXPECT_EQ(errs[0]->Text("wlConnID"), "conn-id-1");
  }
}

TEST_F(CedarCheckTest, CorrectedPolicyTakesEffectAtOnce) {
  AuthFields fields = {{"sub", Value::String("alice")}};
  ExpectBare2120(Run("forbid(principal, action, resource);", fields));
  EXPECT_TRUE(Run(kSubIsAlice, fields));
}

}  // namespace
}  // namespace brenvix::authenticator::cedar
