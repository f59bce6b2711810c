// The MessagePack writer and the trace payload, read back by an independent
// decoder (@msgpack/msgpack under node) and by the tests' own decoder.
#include "tel/msgpack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "tel/testing/fake_agent.h"
#include "tel/trace_exporter.h"

namespace brenvix::tel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Integers (and integral floats) as "n:<digits>", as the oracle prints them.
json Normalize(const json& v) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and
  // 18446744073709551615 would not fit std::int64_t.
  if (v.is_number_unsigned()) return "n:" + std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return "n:" + std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2.0 becomes "n:2", since JavaScript does not tell it from the integer 2; 0.25 stays a
    // number.
    if (d == static_cast<double>(static_cast<std::int64_t>(d)) && std::abs(d) < 1e15) {
      return "n:" + std::to_string(static_cast<std::int64_t>(d));
    }
    return v;
  }
  if (v.is_array()) {
    json a = json::array();
    for (const json& x : v) a.push_back(Normalize(x));
    return a;
  }
  if (v.is_object()) {
    json o = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = Normalize(it.value());
    return o;
  }
  return v;
}

bool Oracle(const std::vector<std::string>& payloads, json* out, std::string* why) {
  const fs::path src = BRX_SOURCE_DIR;
  const fs::path package = src / "tests/node_modules/@msgpack/msgpack";
  // A false return leaves the reason in *why; the test then skips or fails. Here the shell's exit
  // status tells whether node can run.
  if (std::system("node --version >/dev/null 2>&1") != 0) {
    *why = "node is not on PATH";
    return false;
  }
  if (!fs::exists(package)) {
    *why = "@msgpack/msgpack is not installed (run `npm ci` in tests/)";
    return false;
  }
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("tel_msgpack_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd =
      "node '" + (src / "tel/testdata/msgpack_oracle.js").string() + "' '" + package.string() + "'";
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const fs::path f = dir / (std::to_string(i) + ".bin");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // node reads it. Payload i is the i-th file argument, which lets the test match results by
    // index.
    std::ofstream(f, std::ios::binary) << payloads[i];
    cmd += " '" + f.string() + "'";
  }
  std::string text;
  // If popen fails, text stays empty, does not parse and is reported as an error below.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  // Only after pclose, which waits for node to be done with the files.
  fs::remove_all(dir);
  *out = json::parse(text, nullptr, false);
  if (out->is_discarded()) {
    *why = "oracle output is not JSON: " + text.substr(0, 200);
    return false;
  }
  return true;
}

// Values at every boundary of the encoding's size classes, with what they
// must decode to.
std::vector<std::pair<std::string, json>> Cases() {
  std::vector<std::pair<std::string, json>> cases;
  auto add = [&](auto write, json want) {
    msgpack::Writer w;
    write(w);
    cases.emplace_back(w.Take(), std::move(want));
  };
  // Neighbours such as 127 and 128 or 65535 and 65536 fall on both sides of a change of marker.
  for (std::uint64_t u :
       {0ULL, 1ULL, 127ULL, 128ULL, 255ULL, 256ULL, 65535ULL, 65536ULL, 4294967295ULL,
        4294967296ULL, 9223372036854775807ULL, 18446744073709551615ULL}) {
    add([u](msgpack::Writer& w) { w.Uint(u); }, u);
  }
  // The same for negatives, such as -32 and -33; the 5 checks that Int passes non-negative values
  // to Uint.
  for (std::int64_t i : {std::int64_t{-1}, std::int64_t{-32}, std::int64_t{-33}, std::int64_t{-128},
                         std::int64_t{-129}, std::int64_t{-32768}, std::int64_t{-32769},
                         std::int64_t{std::numeric_limits<std::int32_t>::min()},
                         std::int64_t{std::numeric_limits<std::int32_t>::min()} - 1,
                         std::numeric_limits<std::int64_t>::min(), std::int64_t{5}}) {
    add([i](msgpack::Writer& w) { w.Int(i); }, i);
  }
  for (double d : {1.5, -0.25, 12345.678, 1e-300, 0.1})
    add([d](msgpack::Writer& w) { w.Double(d); }, d);
  // Strings change form between 31 and 32, 255 and 256, and 65535 and 65536 bytes.
  for (std::size_t n : {0u, 31u, 32u, 255u, 256u, 65535u, 65536u}) {
    std::string s(n, 'x');
    add([s](msgpack::Writer& w) { w.String(s); }, s);
  }
  add([](msgpack::Writer& w) { w.String("ünïcode ✓"); }, "ünïcode ✓");
  add([](msgpack::Writer& w) { w.ArrayHeader(3).Nil().Bool(true).Bool(false); },
      json::array({nullptr, true, false}));
  // The 32-bit length forms, with the cheapest members.
  for (std::uint32_t n : {65535u, 65536u}) {
    msgpack::Writer a, m;
    a.ArrayHeader(n);
    m.MapHeader(n);
    for (std::uint32_t k = 0; k < n; ++k) a.Nil();
    // Distinct keys, or the decoded map would hold fewer than n members.
    for (std::uint32_t k = 0; k < n; ++k) m.String(std::to_string(k)).Nil();
    cases.emplace_back(a.Take(), json::array());
    cases.emplace_back(m.Take(), json::object());
    cases.back().second = json(static_cast<std::uint64_t>(n));  // compared by size below
    // The array was added just before the map, hence the second entry from the end.
    cases[cases.size() - 2].second = json(static_cast<std::uint64_t>(n));
  }
  // 15 is the last count held in the marker and 16 the first with a separate length.
  for (std::uint32_t n : {0u, 15u, 16u, 300u}) {
    json arr = json::array();
    json obj = json::object();
    msgpack::Writer a, m;
    a.ArrayHeader(n);
    m.MapHeader(n);
    for (std::uint32_t k = 0; k < n; ++k) {
      // With n = 300 the array's values reach 199 and the map's reach -49, so members use one-byte
      // and two-byte forms.
      a.Uint(k % 200);
      arr.push_back(k % 200);
      const std::string key = "k" + std::to_string(k);
      m.String(key).Int(-static_cast<std::int64_t>(k % 50));
      obj[key] = -static_cast<std::int64_t>(k % 50);
    }
    cases.emplace_back(a.Take(), arr);
    cases.emplace_back(m.Take(), obj);
  }
  dd::SpanRecord s{.trace_id = 18446744073709551615ULL,
                   .span_id = 42,
                   .parent_id = 0,
                   .name = "http_server.request",
                   .resource = "POST /v1/teams/:team_name/workloads/:connection_name/issue_token",
                   .service = "token-issuer",
                   .type = "web",
                   .start = 1'700'000'000'123'456'789,
                   .duration = 1500,
                   .error = 1,
                   .meta = {{"env", "prod"}, {"request-id", "r"}},
                   .metrics = {{"_sampling_priority_v1", 2.0}, {"rate", 0.25}}};
  dd::SpanRecord untyped = s;
  // With an empty type the encoded span must lack the key altogether, as want_untyped does.
  untyped.type.clear();
  json want_span = {{"trace_id", 18446744073709551615ULL},
                    {"span_id", 42},
                    {"parent_id", 0},
                    {"name", s.name},
                    {"resource", s.resource},
                    {"service", "token-issuer"},
                    {"type", "web"},
                    {"start", 1'700'000'000'123'456'789LL},
                    {"duration", 1500},
                    {"error", 1},
                    {"meta", {{"env", "prod"}, {"request-id", "r"}}},
                    {"metrics", {{"_sampling_priority_v1", 2.0}, {"rate", 0.25}}}};
  json want_untyped = want_span;
  want_untyped.erase("type");
  // The second trace has no spans and must come back as an empty array.
  cases.emplace_back(dd::EncodeTraces({{s, untyped}, {}}),
                     json::array({json::array({want_span, want_untyped}), json::array()}));
  return cases;
}

// Compares exact bytes, because a decoder would also accept longer forms of the same value.
TEST(MsgpackTest, ShortestForms) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  auto enc = [](auto f) {
    msgpack::Writer w;
    f(w);
    return w.Take();
  };
  using W = msgpack::Writer;
  // Int(300) expects the unsigned marker 0xcd. The "ab" literal is split because \xa2ab would read
  // as one hex escape, and the map header holds a zero byte, so its length is given.
  for (const Case& c : {Case{enc([](W& w) { w.Uint(127); }), "\x7f"},
                        Case{enc([](W& w) { w.Uint(128); }), "\xcc\x80"},
                        Case{enc([](W& w) { w.Int(-32); }), "\xe0"},
                        Case{enc([](W& w) { w.Int(-33); }), "\xd0\xdf"},
                        Case{enc([](W& w) { w.Int(300); }), "\xcd\x01\x2c"},
                        Case{enc([](W& w) { w.String("ab"); }),
                             "\xa2"
                             "ab"},
                        Case{enc([](W& w) { w.MapHeader(16); }), std::string("\xde\x00\x10", 3)},
                        Case{enc([](W& w) { w.ArrayHeader(15); }), "\x9f"}}) {
    EXPECT_EQ(c.bytes, c.want);
  }
}

TEST(MsgpackTest, IndependentDecoderAgrees) {
  auto cases = Cases();
  std::vector<std::string> payloads;
  // A bare count stands for a container of that many members.
  auto same = [](const json& got, const json& want) {
    // A want of 65535 matches a container with that many members; a decoded scalar is compared as
    // usual.
    if (want.is_number_unsigned() && (got.is_array() || got.is_object())) {
      return got.size() == want.get<std::uint64_t>();
    }
    return got == want;
  };
  for (const auto& [bytes, want] : cases) {
    payloads.push_back(bytes);
    // The tests' own decoder, which reads the fake agent's payloads.
    EXPECT_TRUE(same(testing::DecodeMsgpack(bytes), want)) << want.dump().substr(0, 100);
  }
  json got;
  std::string why;
  if (!Oracle(payloads, &got, &why)) {
    // By now the tests' own decoder has checked each case, so without node only the second opinion
    // is lost; with CI set to "true" that counts as a failure.
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Count-only cases are handled before Normalize, which would turn the wanted count into a
    // string.
    if (cases[i].second.is_number_unsigned() && (got[i].is_array() || got[i].is_object())) {
      EXPECT_TRUE(same(got[i], cases[i].second)) << "case " << i;
      continue;
    }
    // The oracle's output already has its numbers as "n:" strings, so only the wanted side is
    // converted.
    EXPECT_EQ(got[i], Normalize(cases[i].second))
        << "case " << i << ": " << cases[i].second.dump().substr(0, 100);
  }
}

}  // namespace
}  // namespace brenvix::tel
