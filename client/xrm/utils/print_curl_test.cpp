#include "client/xrm/utils/print_curl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace xrm::utils {
namespace {

TEST(PrintCurlTest, JoinsBaseUrlAndPath) {
  struct Case {
    std::string base, path, want_url;
  };
  std::vector<Case> cases = {
      {"https://h/api/", "/v1/x", "https://h/api/v1/x"},
      {"https://h/api", "v1/x", "https://h/api/v1/x"},
      {"https://h/api", "/v1/x", "https://h/api/v1/x"},
      {"https://h/api/", "v1/x", "https://h/api/v1/x"},
      {"https://h/api", "", "https://h/api"},
      {"", "/v1/x", "/v1/x"},
      {"https://h/api", "https://other/v1", "https://other/v1"},
      // A userinfo is a credential as the masked headers are.
      {"https://user:s3cr3t@h/api", "/v1/x", "https://xxxxx@h/api/v1/x"},
  };
  for (const Case& c : cases) {
    auto line = CurlCommand(CurlClient{c.base, {}}, CurlRequest{.method = "GET", .url = c.path});
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "curl -X GET '" + c.want_url + "' -d 'null'") << c.base << " + " << c.path;
  }
}

TEST(PrintCurlTest, QueryValuesAddUpInOrder) {
  CurlClient client{"https://h", {{"team", {"from client"}}, {"a", {"1"}}}};
  CurlRequest req{.method = "GET", .url = "/x?z=9&team=in+url", .query = {{"team", {"req&x"}}}};
  auto line = CurlCommand(client, req);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(
      *line,
      "curl -X GET 'https://h/x?a=1&team=in+url&team=from+client&team=req%26x&z=9' -d 'null'");
}

TEST(PrintCurlTest, CredentialsAreMaskedOtherHeadersPrinted) {
  CurlRequest req{.method = "POST", .url = "/v1/things"};
  req.headers.Add("Authorization", "Bearer s3cr3t-token");
  req.headers.Add("x-bvx-token", "bvx-s3cr3t");
  req.headers.Add("X-BVX-Workload-Role", "reader");
  req.headers.Add("Accept", "application/json");
  req.headers.Add("Accept", "text/csv");
  req.body = R"({"name":"n"})";
  auto line = CurlCommand(CurlClient{"https://h", {}}, req);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->find("s3cr3t"), std::string::npos) << *line;
  EXPECT_EQ(*line,
            "curl -X POST 'https://h/v1/things' -H 'Authorization: [REDACTED]' "
            "-H 'x-bvx-token: [REDACTED]' -H 'X-BVX-Workload-Role: reader' "
            "-H 'Accept: application/json, text/csv' -d '{\"name\":\"n\"}'");
}

// The printed line, run by a real shell, must hand curl exactly the values
// and run nothing else.
TEST(PrintCurlTest, PastedLineRunsNothingElse) {
  const std::string marker =
      ::testing::TempDir() + "/xrm_print_curl_marker-" + std::to_string(::getpid());
  std::remove(marker.c_str());
  std::string evil =
      "x'; touch " + marker + "; echo '$(touch " + marker + ")`touch " + marker + "`\"\\";
  CurlRequest req{.method = "PUT", .url = "/v1/" + evil, .query = {{"q", {evil}}}};
  req.headers.Add("X-Note", evil);
  req.body = "{\"v\":\"" + evil + "\"}";
  auto line = CurlCommand(CurlClient{"https://h", {}}, req);
  ASSERT_TRUE(line.has_value());
  // A stand-in "curl" that prints its arguments one per line.
  std::string script = "curl() { for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }; " + *line;
  std::string cmd = "bash -c " + ShellQuote(script);
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  FILE* f = std::fopen(marker.c_str(), "r");
  EXPECT_EQ(f, nullptr) << "the pasted command ran something else";
  if (f) std::fclose(f);
  EXPECT_NE(out.find("X-Note: " + evil + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n" + *req.body + "\n"), std::string::npos) << out;
}

TEST(PrintCurlTest, BadUrlFails) {
  EXPECT_FALSE(
      CurlCommand(CurlClient{"https://h", {}}, CurlRequest{.method = "GET", .url = "/a\nb"})
          .has_value());
  EXPECT_FALSE(
      CurlCommand(CurlClient{"https://h\x01", {}}, CurlRequest{.method = "GET", .url = "/a"})
          .has_value());
}

}  // namespace
}  // namespace xrm::utils
