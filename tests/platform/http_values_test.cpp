// Values the HTTP layer's callers share: time-outs given in seconds and the
// errors that mean the server's certificate was refused.

#include <gtest/gtest.h>

#include "platform/http.h"

namespace {

using platform::http::IsCertificateError;
using platform::http::TimeoutMs;

TEST(HttpValues, TimeoutsInSecondsBecomeMillisecondsWithoutOverflow) {
  struct Case {
    int64_t seconds;
    uint32_t ms;
  } cases[] = {
      {-5, 0},  // no limit, as 0
      {0, 0},
      {1, 1000},
      {4294967, 4294967000u},
      {4294968, UINT32_MAX},  // would pass 2^32 ms
      {INT64_MAX, UINT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(TimeoutMs(c.seconds), c.ms) << c.seconds;
}

TEST(HttpValues, CertificateErrorsAreTheOnesTheLayerReports) {
  // Every error the layer gives for a refused certificate or a failed secure
  // channel counts; connection and time-out errors do not.
  for (uint32_t e :
       {platform::ERROR_INTERNET_SEC_CERT_DATE_INVALID,
        platform::ERROR_INTERNET_SEC_CERT_CN_INVALID, platform::ERROR_INTERNET_INVALID_CA,
        platform::ERROR_INTERNET_SEC_INVALID_CERT, platform::ERROR_INTERNET_SEC_CERT_REV_FAILED,
        platform::ERROR_INTERNET_SECURITY_CHANNEL_ERROR}) {
    EXPECT_TRUE(IsCertificateError(e)) << e;
  }
  for (uint32_t e : {platform::ERROR_SUCCESS, platform::ERROR_INTERNET_CANNOT_CONNECT,
                     platform::ERROR_INTERNET_TIMEOUT, platform::ERROR_INTERNET_CONNECTION_RESET,
                     platform::ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED}) {
    EXPECT_FALSE(IsCertificateError(e)) << e;
  }
}

}  // namespace
