/*
 * Checks CrackUrl, which splits a UTF-16 URL into UrlParts without decoding any escapes. On
 * success it sets ERROR_SUCCESS; on failure it returns false with a specific error and an emptied
 * UrlParts. UrlAsk chooses which parts are filled and the buffer size each part must fit. A part
 * that is not asked for is left empty and has no limit, and an unasked extra stays in the path.
 * DefaultPort gives each scheme's port, and CanonicalizeUrl escapes characters and resolves dot
 * segments, touching only the path in browser mode. N turns UTF-16 into UTF-8 for failure
 * messages.
 */
#include "platform/url.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "platform/text.h"

using namespace platform;

namespace {

std::string N(std::u16string_view s) { return Utf16ToUtf8(s); }

}  // namespace

TEST(Url, CrackTable) {
  struct Row {
    std::u16string url;
    std::u16string scheme;
    UrlScheme number;
    std::u16string host;
    uint16_t port;
    std::u16string user, password, path, extra;
  } rows[] = {
      {u"http://example.com/a/b.txt", u"http", UrlScheme::kHttp, u"example.com", 80, u"", u"",
       u"/a/b.txt", u""},
      {u"https://example.com/pex/", u"https", UrlScheme::kHttps, u"example.com", 443, u"", u"",
       u"/pex/", u""},
      {u"HTTPS://Example.com:8443/x", u"HTTPS", UrlScheme::kHttps, u"Example.com", 8443, u"", u"",
       u"/x", u""},
      {u"http://127.0.0.1:0/", u"http", UrlScheme::kHttp, u"127.0.0.1", 0, u"", u"", u"/", u""},
      {u"http://h:/p", u"http", UrlScheme::kHttp, u"h", 80, u"", u"", u"/p", u""},
      {u"http://h", u"http", UrlScheme::kHttp, u"h", 80, u"", u"", u"", u""},
      {u"http://h?q=1", u"http", UrlScheme::kHttp, u"h", 80, u"", u"", u"", u"?q=1"},
      {u"http://u:p%40w@h:81/p?q#f", u"http", UrlScheme::kHttp, u"h", 81, u"u", u"p%40w", u"/p",
       u"?q#f"},
      {u"http://a@b@h/", u"http", UrlScheme::kHttp, u"h", 80, u"a@b", u"", u"/", u""},
      {u"http://u:@h/", u"http", UrlScheme::kHttp, u"h", 80, u"u", u"", u"/", u""},
      {u"http://[::1]:8080/x", u"http", UrlScheme::kHttp, u"[::1]", 8080, u"", u"", u"/x", u""},
      {u"http://[::1]/x", u"http", UrlScheme::kHttp, u"[::1]", 80, u"", u"", u"/x", u""},
      // "#" before "?": the extra information starts at "#".
      {u"http://h/p#f?q", u"http", UrlScheme::kHttp, u"h", 80, u"", u"", u"/p", u"#f?q"},
      // No decoding: escapes and "+" stay.
      {u"http://h/a%20b?x=%41+b", u"http", UrlScheme::kHttp, u"h", 80, u"", u"", u"/a%20b",
       u"?x=%41+b"},
      // The programs' own schemes, with or without a host.
      {u"tessaro-qox://open?serverurl=https%3A%2F%2Fs&sessionid=a%3Db#x", u"tessaro-qox",
       UrlScheme::kUnknown, u"open", 0, u"", u"", u"",
       u"?serverurl=https%3A%2F%2Fs&sessionid=a%3Db#x"},
      {u"tessaro-nyb:?deliveryid=1", u"tessaro-nyb", UrlScheme::kUnknown, u"", 0, u"", u"", u"",
       u"?deliveryid=1"},
      {u"tessaro-nyb:///?a=1", u"tessaro-nyb", UrlScheme::kUnknown, u"", 0, u"", u"", u"/",
       u"?a=1"},
      // The acceleration scheme: the port stays 0 unless given.
      {u"plov://acc.example/obj/name", u"plov", UrlScheme::kUnknown, u"acc.example", 0, u"", u"",
       u"/obj/name", u""},
      {u"plov://acc.example:8000/o", u"plov", UrlScheme::kUnknown, u"acc.example", 8000, u"", u"",
       u"/o", u""},
      {u"https://acc/x?plov_q=abc&y", u"https", UrlScheme::kHttps, u"acc", 443, u"", u"", u"/x",
       u"?plov_q=abc&y"},
      {u"ftp://f/", u"ftp", UrlScheme::kFtp, u"f", 21, u"", u"", u"/", u""},
      {u"mailto:someone@example.com", u"mailto", UrlScheme::kMailto, u"", 0, u"", u"",
       u"someone@example.com", u""},
      {std::u16string(u"http://h/p\0\0", 12), u"http", UrlScheme::kHttp, u"h", 80, u"", u"", u"/p",
       u""},
  };
  for (const auto& r : rows) {
    UrlParts parts;
    // Setting a non-zero error first proves that a successful crack overwrites it with
    // ERROR_SUCCESS.
    SetLastError(1);
    ASSERT_TRUE(CrackUrl(r.url, parts)) << N(r.url) << " error " << GetLastError();
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(parts.scheme, r.scheme) << N(r.url);
    EXPECT_EQ(parts.schemeNumber, r.number) << N(r.url);
    // The rows show the rules: the host keeps its case and brackets; an empty port after ':' falls
    // back to the scheme's default; schemes without a default get port 0; and user information
    // ends at the last '@', so "a@b@h" gives user "a@b".
    EXPECT_EQ(parts.host, r.host) << N(r.url);
    EXPECT_EQ(parts.port, r.port) << N(r.url);
    EXPECT_EQ(parts.user, r.user) << N(r.url);
    EXPECT_EQ(parts.password, r.password) << N(r.url);
    EXPECT_EQ(parts.path, r.path) << N(r.url);
    EXPECT_EQ(parts.extra, r.extra) << N(r.url);
  }
}

TEST(Url, CrackFailures) {
  struct Row {
    std::u16string url;
    uint32_t error;
  } rows[] = {
      {u"", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"example.com/x", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"://h/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"1http://h/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"ht tp://h/", ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"http://h:65536/", ERROR_INTERNET_INVALID_URL},
      {u"http://h:99999999999/", ERROR_INTERNET_INVALID_URL},
      {u"http://h:8o/", ERROR_INTERNET_INVALID_URL},
      {u"http://h:-1/", ERROR_INTERNET_INVALID_URL},
      {u"http:///path", ERROR_INTERNET_INVALID_URL},
      {u"https://:443/", ERROR_INTERNET_INVALID_URL},
      {u"http://[::1/", ERROR_INTERNET_INVALID_URL},
      {u"http://[::1]x/", ERROR_INTERNET_INVALID_URL},
      {std::u16string(u"http://h/a\0b", 12), ERROR_INTERNET_INVALID_URL},
  };
  for (const auto& r : rows) {
    UrlParts parts;
    // The stale host must be cleared, so a failed crack leaves no old values behind.
    parts.host = u"stale";
    EXPECT_FALSE(CrackUrl(r.url, parts)) << N(r.url);
    EXPECT_EQ(GetLastError(), r.error) << N(r.url);
    EXPECT_TRUE(parts.host.empty()) << N(r.url);
  }
  UrlParts parts;
  // 65535 is the largest port that fits in uint16_t; 65536 failed in the table above.
  EXPECT_TRUE(CrackUrl(u"http://h:65535/", parts));
  EXPECT_EQ(parts.port, 65535);
  EXPECT_TRUE(parts.portGiven);
  EXPECT_TRUE(CrackUrl(u"http://h/", parts));
  // Reusing the same UrlParts resets portGiven, so no flag survives from the previous call.
  EXPECT_FALSE(parts.portGiven);
}

// Every part goes into a buffer of 2048 units: 2047 fit, 2048 do not.
TEST(Url, BufferLimits) {
  const UrlAsk ask = UrlAsk::All(2048);
  const std::u16string fits(2047, u'a');
  const std::u16string over(2048, u'a');
  struct Row {
    std::u16string url;
    bool ok;
  } rows[] = {
      {u"tessaro-qox://h/?" + std::u16string(2046, u'a'), true},  // extra of 2047
      {u"tessaro-qox://h/?" + fits, false},                       // extra of 2048
      {u"http://" + fits + u"/", true},
      {u"http://" + over + u"/", false},
      {u"http://h/" + std::u16string(2046, u'p'), true},
      {u"http://h/" + fits, false},
      {u"http://" + fits + u"@h/", true},
      {u"http://" + over + u"@h/", false},
      {u"http://u:" + over + u"@h/", false},
      {fits + u"://h/", true},
      {over + u"://h/", false},
  };
  for (const auto& r : rows) {
    UrlParts parts;
    EXPECT_EQ(CrackUrl(r.url, parts, ask), r.ok) << r.url.size();
    if (!r.ok) {
      // An oversized part fails with ERROR_INSUFFICIENT_BUFFER rather than being truncated.
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
  }
  // A part that is not asked for has no limit.
  UrlAsk noExtra = ask;
  noExtra.extra = 0;
  // A size of 0 marks the part as not asked for. Its length is then never checked, and it stays
  // empty.
  noExtra.path = 0;
  UrlParts parts;
  EXPECT_TRUE(CrackUrl(u"tessaro-qox://h/?" + over, parts, noExtra));
  EXPECT_TRUE(parts.extra.empty());
  EXPECT_TRUE(parts.path.empty());
}

// A caller that asks only for scheme, host and path gets the query in the
// path.
TEST(Url, PathKeepsTheExtraWhenItIsNotAsked) {
  UrlAsk ask;
  // With extra not asked for, the query and fragment are appended to the path. With no path, the
  // path is just "?a=1".
  ask.user = ask.password = ask.extra = 0;
  struct Row {
    std::u16string url;
    std::u16string path;
  } rows[] = {
      {u"https://ex.example/pex/", u"/pex/"},
      {u"https://ex.example/pex/?a=1#f", u"/pex/?a=1#f"},
      {u"https://ex.example?a=1", u"?a=1"},
      {u"https://u:p@ex.example:1/x", u"/x"},
  };
  for (const auto& r : rows) {
    UrlParts parts;
    ASSERT_TRUE(CrackUrl(r.url, parts, ask)) << N(r.url);
    EXPECT_EQ(parts.path, r.path) << N(r.url);
    EXPECT_TRUE(parts.user.empty());
    EXPECT_TRUE(parts.password.empty());
    EXPECT_TRUE(parts.extra.empty());
    // User and password are skipped but still split off, so the host comes back without them.
    EXPECT_EQ(parts.host, u"ex.example");
  }
}

TEST(Url, DefaultPorts) {
  EXPECT_EQ(DefaultPort(UrlScheme::kHttp), 80);
  EXPECT_EQ(DefaultPort(UrlScheme::kHttps), 443);
  // An unknown scheme has no default port and gives 0.
  EXPECT_EQ(DefaultPort(UrlScheme::kUnknown), 0);
}

TEST(Url, CanonicalizeTable) {
  struct Row {
    std::u16string url;
    bool browser;
    std::u16string out;
  } rows[] = {
      {u"http://h/a b/c.txt", true, u"http://h/a%20b/c.txt"},
      {u"http://h/a/./b/../c", true, u"http://h/a/c"},
      {u"http://h/../../x", true, u"http://h/x"},
      {u"http://h/a/b/..", true, u"http://h/a/"},
      {u"http://h/a/.", true, u"http://h/a/"},
      {u"http://h", true, u"http://h/"},
      {u"http://h/\u65e5", true, u"http://h/%E6%97%A5"},
      {u"http://h/\U0001F600", true, u"http://h/%F0%9F%98%80"},
      {u"http://h/a\"<>|^`{}\\", true, u"http://h/a%22%3C%3E%7C%5E%60%7B%7D%5C"},
      {u"http://h/already%20escaped", true, u"http://h/already%20escaped"},
      // Browser mode leaves the query and fragment as they are.
      {u"http://h/p q?a b#c d", true, u"http://h/p%20q?a b#c d"},
      {u"http://h/p?a b/../c", true, u"http://h/p?a b/../c"},
      {u"http://h/p?a b#c d", false, u"http://h/p?a%20b#c%20d"},
      {u"mailto:a b", true, u"mailto:a%20b"},
  };
  for (const auto& r : rows) {
    std::u16string out;
    // Dot segments never climb above the root. A trailing ".." or "." leaves a closing slash, and
    // an empty path becomes "/". Non-ASCII text is escaped byte by byte as UTF-8, while an
    // existing "%20" is kept as it is. With browser set to false, the query and fragment are
    // escaped as well.
    ASSERT_TRUE(CanonicalizeUrl(r.url, out, r.browser)) << N(r.url);
    EXPECT_EQ(out, r.out) << N(r.url);
  }
  std::u16string out = u"stale";
  EXPECT_FALSE(CanonicalizeUrl(u"no scheme here", out));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  // On failure the output is cleared, so no stale text survives.
  EXPECT_TRUE(out.empty());
}
