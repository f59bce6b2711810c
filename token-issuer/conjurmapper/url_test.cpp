// The address checks of the mapping file's defaults, and the escaping of
// caller text put into an address.
#include "token-issuer/conjurmapper/url.h"

#include <gtest/gtest.h>

namespace brenvix::conjurmapper {
namespace {

// Text without a scheme succeeds with an empty result; that is not an error.
TEST(ParseURLScheme, YieldsTheSchemeInLowerCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://b.example.com", "https"},
      {"HTTPS://B.EXAMPLE.COM", "https"},
      {"HtTp://u:p@127.0.0.1:8080/a/b?q=%zz#frag", "http"},  // the query is not checked
      {"http://[::1]:9/", "http"},
      {"b.example.com", ""},
      {"/just/a/path", ""},
      {"//b.example.com", ""},
      {"localhost:8080", "localhost"},  // a scheme, an opaque rest
      {"ftp://x", "ftp"},
      {"", ""},
  };
  for (const auto& [url, scheme] : cases) {
    auto got = ParseURLScheme(url);
    // Stops the test at the first failure, since the result may only be dereferenced when it holds
    // a value.
    ASSERT_TRUE(got) << url << ": " << got.error().Message();
    EXPECT_EQ(*got, scheme) << url;
  }
}

// Compares whole messages, so the prefix, the quoting of the address, the redaction and the reason
// are all fixed by these cases. Changing the wording of a reason in the parser means changing it
// here too.
TEST(ParseURLScheme, RefusesMalformedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"://b", "parse \"://b\": missing protocol scheme"},
      {"https://b:x", "parse \"https://b:x\": invalid port \":x\" after host"},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"https://[::1]x", "parse \"https://[::1]x\": invalid port \"x\" after host"},
      {"https://a b", "parse \"https://a b\": invalid character \" \" in host name"},
      {"https://a%41", "parse \"https://a%41\": invalid URL escape \"%41\""},
      {"https://b/%zz", "parse \"https://b/%zz\": invalid URL escape \"%zz\""},
      {"https://b/%4", "parse \"https://b/%4\": invalid URL escape \"%4\""},
      // The address is quoted without its userinfo.
      {"https://u^@b", "parse \"https://xxxxx@b\": net/url: invalid userinfo"},
      {"https://u:s3cr3t@b:x", "parse \"https://xxxxx@b:x\": invalid port \":x\" after host"},
      {"https://b\n", "parse \"https://b\\n\": net/url: invalid control character in URL"},
      {"1http://b", "parse \"1http://b\": first path segment in URL cannot contain colon"},
      {"https://b#%z", "parse \"https://b#%z\": invalid URL escape \"%z\""},
  };
  for (const auto& [url, message] : cases) {
    auto got = ParseURLScheme(url);
    // The error may be read only once the call is known to have failed.
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST(EscapeURLValue, KeepsHostTextAndEscapesEverythingElse) {
  EXPECT_EQ(EscapeURLValue("eu-west.1_a~b:8443"), "eu-west.1_a~b:8443");
  // Unescaped, "/", "?" and "#" would end the host and "@" would turn the text before it into
  // userinfo.
  EXPECT_EQ(EscapeURLValue("evil.example/x?y#z@w"), "evil.example%2Fx%3Fy%23z%40w");
  // The percent sign is escaped as well, so a value that already holds "%2F" comes out as "%252F"
  // and stays literal text.
  EXPECT_EQ(EscapeURLValue("a b\\%\n"), "a%20b%5C%25%0A");
  // Escaping works on bytes: this letter is two bytes in UTF-8, 0xC3 and 0xA9, and gives two
  // escapes.
  EXPECT_EQ(EscapeURLValue("é"), "%C3%A9");
}

}  // namespace
}  // namespace brenvix::conjurmapper
