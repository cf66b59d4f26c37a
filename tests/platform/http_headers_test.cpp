/*
 * Checks the HTTP text helpers: merging UTF-16 header text into a HeaderList, refusing malformed
 * or injected lines, and finding a header in a raw reply. It also covers parsing Content-Length,
 * spotting conflicting lengths, splitting URLs, and checking cookie paths and values. Failures are
 * reported through GetLastError with HTTP error numbers.
 */
#include "platform/http_headers.h"

#include <gtest/gtest.h>

#include "platform/error.h"

using namespace platform;
using namespace platform::http;

TEST(HttpHeaders, MergeAddsReplacesAndRemoves) {
  HeaderList list;
  ASSERT_TRUE(MergeHeaders(list, u"Content-Type : application/json\r\nAccept-Language: ja\r\n"));
  // Names match without regard to case and keep their first spelling, blanks around names and
  // values are trimmed, and a blank line is skipped. A name with an empty value removes that
  // header, which leaves two entries.
  ASSERT_TRUE(
      MergeHeaders(list, u"content-type:text/plain\r\nX-New:  v  \r\n\r\nAccept-Language:"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Content-Type");  // replaced in place, first spelling kept
  EXPECT_EQ(list[0].value, "text/plain");
  EXPECT_EQ(list[1].name, "X-New");
  EXPECT_EQ(list[1].value, "v");
  ASSERT_TRUE(MergeHeaders(list, u"X-Utf: \u00e9"));
  // The non-ASCII value is stored as UTF-8, and FindField matches names without regard to case.
  EXPECT_EQ(FindField(list, "x-utf")->value, "\xc3\xa9");
}

TEST(HttpHeaders, MergeRefusesInjectionAndKeepsTheList) {
  // Each text holds a bare CR or LF, a NUL, an empty, spaced or non-ASCII name, or a line without
  // a colon.
  const std::u16string bad[] = {
      u"X-A: one\ntwo",
      u"X-A: one\rtwo",
      std::u16string(u"X-A: a\0b", 8),
      u"X-A: ok\r\n: nameless",
      u"Two Words: v",
      u"NoColon",
      u"X\u00e9: v",
      u"X-A: ok\r\nX-B: \nX-C: c",
  };
  for (const auto& text : bad) {
    HeaderList list{{"Keep", "me"}};
    // The whole text is refused: even a valid first line such as "X-A: ok" is not merged, so the
    // list keeps only its single entry.
    EXPECT_FALSE(MergeHeaders(list, text));
    EXPECT_EQ(GetLastError(), ERROR_HTTP_INVALID_HEADER);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].value, "me");
  }
}

TEST(HttpHeaders, FindInRawReply) {
  const std::string raw =
      "HTTP/1.1 200 OK\r\nServer:  rec=abc \r\nSet-Cookie: a=1\r\nSERVER: second\r\n\r\nBody: "
      "no\r\n";
  // Lookup ignores case and returns the first match with blanks trimmed. It stops at the blank
  // line that ends the headers and never matches the status line.
  EXPECT_EQ(FindHeader(raw, "server").value_or("-"), "rec=abc");
  EXPECT_EQ(FindHeader(raw, "Set-Cookie").value_or("-"), "a=1");
  EXPECT_FALSE(FindHeader(raw, "Body"));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  EXPECT_FALSE(FindHeader(raw, "HTTP/1.1 200 OK"));
}

TEST(HttpHeaders, ContentLengthValues) {
  struct Row {
    const char* text;
    std::optional<uint64_t> value;
  } rows[] = {
      {"0", 0},
      {" 70028 ", 70028},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
  };
  // Only digits with optional surrounding blanks parse; a sign, trailing text, an empty value or
  // anything above UINT64_MAX gives no value.
  for (const auto& r : rows) EXPECT_EQ(ParseContentLength(r.text), r.value) << r.text;
}

// Two lengths frame a reply only when they agree, on separate lines or in
// one list; a value that is no length takes no part, and no length does
// beside a transfer coding.
TEST(HttpHeaders, ContentLengthsThatDiffer) {
  // For example, 100000 against +5 differs because +5 counts as 5. The values 5, +5 and 5; all
  // count as 5 and agree, while -5 and the 20-digit value drop out.
  struct Row {
    const char* headers;
    bool differ;
  } rows[] = {
      {"Content-Length: 10\r\n", false},
      {"Content-Length: 10\r\ncontent-length: 10\r\n", false},
      {"Content-Length: 10\r\nContent-Length: 5\r\n", true},
      {"Content-Length: 5\r\nX: 1\r\nCONTENT-LENGTH: 10\r\n", true},
      {"Content-Length: 10, 10\r\n", false},
      {"Content-Length: 10, 5\r\n", true},
      {"Content-Length: 10\r\nContent-Length: x\r\n", false},
      {"Transfer-Encoding: chunked\r\n", false},
      {"Content-Length: 10\r\n\r\nContent-Length: 5\r\n", false},  // past the headers
      // A value counts as the length libcurl frames the body by: the digits
      // after blanks and an optional "+", up to the first other character.
      {"Content-Length: 100000\r\nContent-Length: +5\r\n", true},
      {"Content-Length: 100000\r\nContent-Length: 5x\r\n", true},
      {"Content-Length: 100000\r\nContent-Length: 5;\r\n", true},
      {"Content-Length: 100000\r\nContent-Length: 5 5\r\n", true},
      {"Content-Length: 100000\r\nContent-Length: 0x5\r\n", true},
      {"Content-Length: 100000, +5\r\n", true},
      {"Content-Length: +5\r\n", false},
      {"Content-Length: 5x\r\n", false},
      {"Content-Length: 5\r\nContent-Length: +5\r\nContent-Length: 5;\r\n", false},
      {"Content-Length: 5\r\nContent-Length: -5\r\n", false},  // no length: curl refuses it
      {"Content-Length: 5\r\nContent-Length: 99999999999999999999\r\n", false},  // ignored
      // With a transfer coding libcurl takes no Content-Length at all: it
      // reads the chunks, or any other coding (none named too) up to the
      // connection's close. It reads a "Transfer-Encoding:" line in any case
      // and wherever it stands among the headers.
      {"Content-Length: 100000\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nContent-Length: 100000\r\nContent-Length: 5\r\n", false},
      {"Content-Length: 100000\r\nContent-Length: 5\r\ntransfer-encoding:chunked\r\n", false},
      {"Content-Length: 100000\r\nContent-Length: 5\r\nTRANSFER-ENCODING: identity\r\n", false},
      {"Content-Length: 100000\r\nContent-Length: 5\r\nTransfer-Encoding:\r\n", false},
  };
  for (const auto& r : rows) {
    // Each header block is put behind a status line, as it would stand in a raw reply.
    EXPECT_EQ(ContentLengthsDiffer(std::string("HTTP/1.1 200 OK\r\n") + r.headers), r.differ)
        << r.headers;
  }
}

TEST(HttpHeaders, SplitUrl) {
  // Scheme and host are lowercased, the port defaults by scheme, an empty path becomes /, and the
  // query is kept while the fragment is dropped. Other schemes, port 0 or above 65535, user info,
  // an empty host and a missing scheme are refused.
  struct Row {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* path;
  } rows[] = {
      {"http://Host.example/api/StartUpload", true, "http", "host.example", 80, "/api/StartUpload"},
      {"HTTPS://h:8443", true, "https", "h", 8443, "/"},
      {"https://h?x=1#frag", true, "https", "h", 443, "/?x=1"},
      {"http://[::1]:81/p", true, "http", "[::1]", 81, "/p"},
      {"ftp://h/", false, "", "", 0, ""},
      {"http://h:0/", false, "", "", 0, ""},
      {"http://h:65536/", false, "", "", 0, ""},
      {"http://user:pw@h/", false, "", "", 0, ""},
      {"http:///p", false, "", "", 0, ""},
      {"h/p", false, "", "", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.url);
    UrlParts p;
    ASSERT_EQ(SplitUrl(r.url, p), r.ok);
    // A refused URL leaves no parts to check.
    if (!r.ok) continue;
    EXPECT_EQ(p.scheme, r.scheme);
    EXPECT_EQ(p.host, r.host);
    EXPECT_EQ(p.port, r.port);
    EXPECT_EQ(p.path, r.path);
  }
}

TEST(HttpHeaders, CookiePaths) {
  // The default cookie path is the request path's folder part, taken before any query and without
  // its trailing slash, or / for a top-level path.
  EXPECT_EQ(DefaultCookiePath("/api/StartUpload"), "/api");
  EXPECT_EQ(DefaultCookiePath("/StartUpload"), "/");
  EXPECT_EQ(DefaultCookiePath("/a/b/?x=/y"), "/a/b");
  // A cookie path matches itself and anything below it at a slash, so /api matches /api/x but not
  // /apix or /ap.
  struct Row {
    const char* cookiePath;
    const char* requestPath;
    bool match;
  } rows[] = {
      {"/api", "/api/EndUpload", true}, {"/api", "/api", true},    {"/api", "/apix", false},
      {"/", "/anything", true},         {"/api/", "/api/x", true}, {"/api", "/ap", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CookiePathMatches(r.cookiePath, r.requestPath), r.match)
        << r.cookiePath << " " << r.requestPath;
  }
  // Names must be non-empty and free of blanks, and values may hold no semicolon or line break.
  EXPECT_TRUE(IsValidCookie("sid", "abc=="));
  EXPECT_FALSE(IsValidCookie("", "a"));
  EXPECT_FALSE(IsValidCookie("s id", "a"));
  EXPECT_FALSE(IsValidCookie("sid", "a;b"));
  EXPECT_FALSE(IsValidCookie("sid", "a\r\nX: y"));
}
