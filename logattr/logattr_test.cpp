/*
 * Checks the helpers by what ends up in a written log line rather than by inspecting Attr values.
 * Written sends the attributes through a real JSON logger into a Capture, parses the captured line
 * and returns the members that the attributes added.
 */
#include "logattr/logattr.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/logging/json_handler.h"

namespace brenvix::logattr {
namespace {

using namespace std::chrono_literals;

class Capture : public logging::Output {
 public:
  Status Write(std::string_view line) const override {
    // Copied, because the view need not outlive the call.
    last_ = std::string(line);
    return {};
  }
  // Mutable because Write is const in the interface.
  mutable std::string last_;
};

// Writes one line with `attrs` and returns its members after "M".
nlohmann::json Written(std::vector<Attr> attrs) {
  auto out = std::make_shared<Capture>();
  logging::NewJSONLoggerWithOptions({.output = out, .zone = 0s}, {})
      .Log(Context::Background(), logging::Level::kInfo, "m", std::move(attrs));
  nlohmann::json j = nlohmann::json::parse(out->last_);
  // These belong to the line itself; without them a test can compare the whole object, so an
  // unexpected extra member fails it too.
  for (const char* k : {"L", "T", "C", "M"}) j.erase(k);
  return j;
}

struct Named {
  std::string String() const { return "named-thing"; }
};

TEST(Logattr, EachHelperAsWritten) {
  const std::map<std::string, int> two{{"a", 1}, {"b", 2}};
  const std::map<std::string, int>* absent = nullptr;
  const std::optional<std::map<std::string, int>> none;
  const auto named = std::make_shared<Named>();
  const std::optional<int> number = 42;
  nlohmann::json j = Written({
      Stringer("named", named),
      Stringer("number", number),
      Stringer("gone", std::shared_ptr<Named>()),
      Strings("list", {"x", "y"}),
      Error(brenvix::Error("boom")),
      KeyError("cause", brenvix::Error("bad key")),
      KeyError("dropped", std::nullopt),
      Int32("i32", -5),
      Len("len0", std::vector<int>{}),
      Len("len3", std::string("abc")),
      MapLen("map2", two),
      MapLen("map-absent", absent),
      MapLen("map-none", none),
  });
  // "gone" and "dropped" must be missing: the first is an empty attribute, the second a key with
  // an empty value. "number" is the string "42" because Stringer writes text.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"named":"named-thing","number":"42","list":["x","y"],
      "error":"boom","cause":"bad key","i32":-5,"len0":0,"len3":3,"map2":2,"map-absent":0,
      "map-none":0})"));
}

TEST(Logattr, NoErrorAddsNothing) {
  Status ok;
  EXPECT_EQ(Written({Error(std::nullopt), Error(ok)}), nlohmann::json::object());
  Status failed = Failf("x");
  EXPECT_EQ(Written({Error(failed)}), nlohmann::json::parse(R"({"error":"x"})"));
}

}  // namespace
}  // namespace brenvix::logattr
