// How a create call takes its URL apart: the scheme picks HTTP or HTTPS and
// the default port, the path keeps "?" and "#" and is URL-encoded, and a
// URL that does not split is refused.

#include <gtest/gtest.h>

#include <string>

#include "platform/error.h"
#include "plov/api/plov_api_file.h"
#include "plov/api/plov_api_init.h"
#include "plov/plov_api.h"

namespace {

// One row of the URL table: the URL, then either the error it must be refused with or the four
// parts it must split into.
struct UrlCase {
  const char16_t* url;
  // When nonzero, the split fields stay unused and only the last error is checked.
  uint32_t error;  // 0: splits
  const char16_t* host = nullptr;
  uint32_t port = 0;
  uint32_t secure = 0;
  const char16_t* object = nullptr;
};

TEST(PlovCreateUrl, SchemePortAndPathComeFromTheUrl) {
  ASSERT_TRUE(PLOVStartup());
  const UrlCase cases[] = {
      {u"plov://files.example/svc/acc/io/1/1000/0/a.txt", 0, u"files.example", 80, 0,
       u"/svc/acc/io/1/1000/0/a.txt"},
      {u"plovs://files.example/svc/acc/cf/3", 0, u"files.example", 443, 1, u"/svc/acc/cf/3"},
      {u"PLOV://files.example:8080/x", 0, u"files.example", 8080, 1, u"/x"},
      {u"plov://127.0.0.1:9/acc/io/2/q?x#y", 0, u"127.0.0.1", 9, 0, u"/acc/io/2/q%3Fx%23y"},
      {u"plov://h/acc/io/2/b c", 0, u"h", 80, 0, u"/acc/io/2/b+c"},
      {u"plov:///no-host", platform::ERROR_INTERNET_INVALID_URL},
      {u"files.example/no-scheme", platform::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"plov://h:99999/x", platform::ERROR_INTERNET_INVALID_URL},
  };
  for (const UrlCase& k : cases) {
    SCOPED_TRACE(std::string(k.url, k.url + std::char_traits<char16_t>::length(k.url)));
    // A fresh context per case, so no part split from an earlier URL carries over into the next
    // check.
    PLOVContext* c = PLOVApiNewContext(PLOVProcessDefaults(), nullptr);
    ASSERT_NE(c, nullptr);
    BOOL ok = PLOVApiSplitUrl(c, k.url);
    if (k.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(platform::GetLastError(), k.error);
    } else {
      ASSERT_TRUE(ok) << platform::GetLastError();
      EXPECT_EQ(std::u16string(c->hostName), k.host);
      EXPECT_EQ(c->port, k.port);
      EXPECT_EQ(c->secure, k.secure);
      EXPECT_EQ(std::u16string(c->objectName), k.object);
      // Besides its parts, the context keeps the URL exactly as given, not the encoded path.
      EXPECT_EQ(std::u16string(c->url), k.url);
    }
    PLOVApiDiscardContext(c);
  }
  // Ends the Startup at the top of the test; both tests bracket their contexts this way.
  PLOVCleanup();
}

// One row of create arguments, with the open-mode word and read/write bytes the context must hold
// after them.
struct AccessCase {
  uint32_t access;
  uint32_t flags;
  uint32_t disposition;
  uint32_t openMode;
  uint8_t reading, writing;
};

TEST(PlovCreateUrl, OpenModeWordCarriesAccessFlagsAndDisposition) {
  ASSERT_TRUE(PLOVStartup());
  // The last row passes all zeros and expects a zero word with neither reading nor writing set.
  const AccessCase cases[] = {
      {GENERIC_WRITE, FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, CREATE_ALWAYS, 0x00020201u,
       0, 1},
      {GENERIC_READ, FILE_FLAG_SEQUENTIAL_SCAN, OPEN_EXISTING, 0x00030101u, 1, 0},
      {GENERIC_READ, FILE_FLAG_RANDOM_ACCESS, OPEN_EXISTING, 0x00030102u, 1, 0},
      {0, 0, 0, 0, 0, 0},
  };
  for (const AccessCase& k : cases) {
    PLOVContext* c = PLOVApiNewContext(PLOVProcessDefaults(), nullptr);
    ASSERT_NE(c, nullptr);
    // Only access, disposition and flags vary; share mode, security and template stay 0 or null.
    PLOVApiStoreCreateArguments(c, k.access, 0, nullptr, k.disposition, k.flags, nullptr);
    EXPECT_EQ(c->openMode, k.openMode);
    EXPECT_EQ(c->readHandle, k.reading);
    EXPECT_EQ(c->writeHandle, k.writing);
    PLOVApiDiscardContext(c);
  }
  PLOVCleanup();
}

}  // namespace
