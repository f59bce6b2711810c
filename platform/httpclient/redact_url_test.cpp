#include <gtest/gtest.h>

#include "platform/httpclient/httpclient.h"

namespace brenvix::httpclient {
namespace {

TEST(RedactUrl, MasksTheUserinfoAndNothingElse) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      // No userinfo: unchanged.
      {"https://idp.example/.well-known/jwks.json", "https://idp.example/.well-known/jwks.json"},
      {"http://127.0.0.1:8080/jwks?x=1#f", "http://127.0.0.1:8080/jwks?x=1#f"},
      {"http://[::1]:8443/jwks", "http://[::1]:8443/jwks"},
      {"http://[fe80::1%25eth0]/jwks", "http://[fe80::1%25eth0]/jwks"},
      {"https://host", "https://host"},
      {"", ""},
      {"not a url", "not a url"},
      {"/relative/path", "/relative/path"},
      {"host:8080/path", "host:8080/path"},
      // A userinfo, with or without a password: masked whole.
      {"http://user:pass@host/jwks", "http://xxxxx@host/jwks"},
      {"http://user@host/jwks", "http://xxxxx@host/jwks"},
      {"http://token@host", "http://xxxxx@host"},
      {"http://:pass@host/", "http://xxxxx@host/"},
      {"http://@host/", "http://xxxxx@host/"},
      {"HTTPS://User:Pa%40ss@Host:443/p", "HTTPS://xxxxx@Host:443/p"},
      {"http://user:pass@[::1]:8443/jwks", "http://xxxxx@[::1]:8443/jwks"},
      {"http://user:p@ss@host/jwks", "http://xxxxx@host/jwks"},  // an unescaped "@"
      {"//user:pass@host/x", "//xxxxx@host/x"},
      {"user:pass@host/jwks", "xxxxx@host/jwks"},  // no scheme, as curl reads it
      // "@" after the authority is no userinfo.
      {"http://host/users/a@b.example", "http://host/users/a@b.example"},
      {"http://host/?email=a@b.example", "http://host/?email=a@b.example"},
      {"http://host#a@b", "http://host#a@b"},
      // A URL written inside the query has its own userinfo masked.
      {"http://host/cb?next=https://u:p@other/x&y=1",
       "http://host/cb?next=https://xxxxx@other/x&y=1"},
      {"http://u:p@host/?next=http://v:q@o", "http://xxxxx@host/?next=http://xxxxx@o"},
      // Forms a parser refuses, where a password may still hide: masked up
      // to the last "@".
      {"http://user:pa/ss@host/jwks", "http://xxxxx@host/jwks"},
      {"http://user:pa?ss@host/jwks", "http://xxxxx@host/jwks"},
      {"http://user:pa#ss@host/jwks", "http://xxxxx@host/jwks"},
      {"http://[::1/x@y", "http://xxxxx@y"},
      {"http://u:123456/7@host/jwks", "http://xxxxx@host/jwks"},  // digits beyond a port
      {"http://host:65535/a@b", "http://host:65535/a@b"},
      {"http://user:pass", "http://user:pass"},  // host "user", port "pass": no "@", nothing to cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactUrl(c.url), c.want) << c.url;
  }
}

TEST(RedactUrl, NeverShowsThePassword) {
  for (const char* url : {
           "http://alice:s3cr3t@host/jwks",
           "http://s3cr3t@host/jwks",
           "https://alice:s3cr3t@[2001:db8::1]:8443/jwks",
           "http://alice:s3cr3t@host",
           "http://alice:s3cr3t@",
           "http://alice:s3/cr3t@host/",
           "http://alice:s3cr3t/@host/",
           "alice:s3cr3t@host",
           "http://alice:s3cr3t@host/p?next=http://bob:s3cr3t@x",
           "ftp://alice:s3cr3t@host",
           " http://alice:s3cr3t@host",
       }) {
    EXPECT_EQ(RedactUrl(url).find("s3cr3t"), std::string::npos) << url << " -> " << RedactUrl(url);
  }
}

// A port text is a share of the password where the URL's form hid its
// userinfo, and is masked wherever the URL is.
TEST(RedactPort, MaskedWhereTheUrlIs) {
  EXPECT_EQ(RedactPort("http://host:port/", ":port"), ":port");
  EXPECT_EQ(RedactPort("http://[::1]x/", "x"), "x");
  EXPECT_EQ(RedactPort("http://alice:s3/cr3t@host/", ":s3"), ":xxxxx");
  EXPECT_EQ(RedactPort("https://u:p@host:bad/", ":bad"), ":xxxxx");
}

TEST(RedactUrl, ParseErrorsDoNotQuoteThePassword) {
  auto bad = ParseUrl("http://alice:s3cr3t@host:notaport/jwks");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("s3cr3t"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace brenvix::httpclient
