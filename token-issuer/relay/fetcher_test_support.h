// Test support for the fetchers: a key fetcher over one real pair, and the
// product's reveal step (encrypting to the public key a request carries).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/xrm/models/json_web_keys.h"
#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"
#include "platform/jose/oracle.h"
#include "platform/logging/json_handler.h"
#include "platform/logging/logger.h"
#include "token-issuer/conjurshared/errcode.h"
#include "token-issuer/relay/lookup.h"
#include "token-issuer/relay/rsa_key_pair.h"
#include "token-issuer/relay/shared_key_cache.h"

namespace brenvix::relay::testing {

// One RSA pair for the whole test binary: generation is slow.
inline const RSAKeyPair& TestPair() {
  static std::unique_ptr<RSAKeyPair> pair = [] {
    auto p = generateKeyPair();
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }();
  return *pair;
}

// Hands out clones of TestPair and counts the calls and their scopes.
class TestKeys {
 public:
  KeyFetcher Fetcher() {
    return [this](const Context&, const KeyScope& scope) -> Result<std::unique_ptr<RSAKeyPair>> {
      std::lock_guard l(mu_);
      scopes_.push_back(scope);
      if (fail_) return Failf("fetching RSA key pair: context deadline exceeded");
      return TestPair().Clone();
    };
  }
  void Fail() { fail_ = true; }
  std::vector<std::string> Scopes() {
    std::lock_guard l(mu_);
    return scopes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> scopes_;
  std::atomic<bool> fail_{false};
};

// What a fake product records: every call in order, each naming its
// operation in `op`.
template <typename Call>
class CallLog {
 public:
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  int Count(std::string_view op) {
    int n = 0;
    for (const Call& c : Calls()) n += c.op == op;
    return n;
  }

 protected:
  void Record(Call c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// The fixture of the tests that hand out key copies: the pair is made before
// the first test, and every copy handed out must have been disposed by the
// time the test ends.
class KeyCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestPair();
    baseline_ = RSAKeyPair::Undisposed();
  }
  void TearDown() override { EXPECT_EQ(RSAKeyPair::Undisposed(), baseline_); }
  // A fetch that failed with `message` and the Conjur code `code`.
  static void ExpectFailed(const Result<std::string>& got, const std::string& message,
                           std::optional<std::int32_t> code) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), message);
    EXPECT_EQ(got.error().FindCode(conjurshared::ConjurCodes::kDomain), code);
  }

  TestKeys keys_;

 private:
  std::int64_t baseline_ = 0;
};

// A JSON text literal for ASCII test values.
inline std::string JsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// How the fake product encrypts a revealed value.
enum class Encrypter { kOwn, kOracle };

// The product's side of a reveal: `plaintext` encrypted to the public key of
// the request (RSA-OAEP-256 with A256GCM unless told otherwise).
inline std::string EncryptTo(const xrm::RawJSONWebKey& public_key, const std::string& plaintext,
                             Encrypter how = Encrypter::kOwn, std::string_view alg = "RSA-OAEP-256",
                             std::string_view enc = "A256GCM") {
  auto json = public_key.MarshalJSON();
  EXPECT_TRUE(json);
  if (how == Encrypter::kOracle) {
    std::string req = R"({"ops":[{"op":"encrypt","alg":")" + std::string(alg) + R"(","enc":")" +
                      std::string(enc) + R"(","serialization":"compact","jwk":)" + *json +
                      R"(,"plaintext":)" + JsonQuote(plaintext) + "}]}";
    auto out = jose::testing::RunOracle(jose::testing::Oracle::kPython, req);
    EXPECT_TRUE(out) << (out ? "" : out.error().Message());
    if (!out) return "";
    // {"results": [{"jwe": "..."}]}: the compact form has no quotes or escapes.
    const std::string key = "\"jwe\": \"";
    auto at = out->find(key);
    if (at == std::string::npos) at = out->find("\"jwe\":\"");
    EXPECT_NE(at, std::string::npos) << *out;
    at = out->find('"', out->find(':', at) + 1) + 1;
    return out->substr(at, out->find('"', at) - at);
  }
  auto key = jose::ParseJwk(*json);
  EXPECT_TRUE(key) << key.error().Message();
  auto km = jose::ParseKeyManagement(alg);
  auto ce = jose::ParseContentEncryption(enc);
  EXPECT_TRUE(km && ce);
  auto jwe = jose::EncryptJwe(plaintext, *key, *km, *ce);
  EXPECT_TRUE(jwe) << jwe.error().Message();
  return jwe ? *jwe : "";
}

// Every process log line at every level while it lives. Loggers copied
// meanwhile (caches keep one) write into the shared buffer.
class LogCapture {
 public:
  LogCapture() : saved_(logging::GetLogger()), state_(std::make_shared<State>()) {
    logging::JSONOptions opts;
    opts.debug = true;
    opts.output = std::make_shared<Sink>(state_);
    logging::SetLogger(logging::NewJSONLoggerWithOptions(opts, {}));
  }
  ~LogCapture() { logging::SetLogger(saved_); }
  std::string Text() {
    std::lock_guard l(state_->mu);
    return state_->text;
  }

 private:
  struct State {
    std::mutex mu;
    std::string text;
  };
  struct Sink : logging::Output {
    explicit Sink(std::shared_ptr<State> s) : s(std::move(s)) {}
    Status Write(std::string_view line) const override {
      std::lock_guard l(s->mu);
      s->text += line;
      return {};
    }
    std::shared_ptr<State> s;
  };
  logging::Logger saved_;
  std::shared_ptr<State> state_;
};

// The token a product call was made with.
inline std::string TokenOf(const xrm::APIClient& client) { return client.cfg().BVXToken; }

}  // namespace brenvix::relay::testing
