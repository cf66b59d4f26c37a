/*
 * Tests the application signature generator: a fixed vector computed independently with openssl,
 * the "0" padding of the source to a multiple of four characters before it is Base64-decoded, the
 * 88-character output shape, and the errors for a bad source or a missing, short or malformed
 * secret. The last test covers the process-wide secret used when none is passed.
 */
#include <gtest/gtest.h>

#include <string>

#include "pex/PexSignatureSecret.h"
#include "pex/TessaroPexUtility.h"
#include "pex_test_util.h"
#include "platform/base64.h"

namespace {

using pextest::TestSecret;

}  // namespace

// Computed when this test was written with:
//   printf 'AbCdSessIon0123DELIV7000' | base64 -d > msg.bin
//   cat msg.bin secret.bin | openssl dgst -sha512 -binary | base64 -w0
TEST(PexSignature, MatchesAnIndependentlyComputedVector) {
  const std::u16string secret = TestSecret();
  ASSERT_EQ(secret.size(), 1024u);
  // The 21-character source gets three "0"s, giving the 24 characters decoded in the command
  // above.
  EXPECT_EQ(
      CTessaroPexUtility::generateApplicationSignature(u"AbJdUssdPen8385OGWGJ6", secret),
      u"B6XFbSED+ocqEkB5AJ40fnK2m9aJG7jri/ykpDcohKx4503kOJ5JQ+5W6NpHEsQW2NO+6I4gkgPSKvxkQyjwUg==");
}

TEST(PexSignature, PaddingShapeAndRepeatability) {
  const std::u16string secret = TestSecret();
  // A source of 5 characters gets three "0"s; one of 8 gets none.
  EXPECT_EQ(CTessaroPexUtility::generateApplicationSignature(u"abcde", secret),
            CTessaroPexUtility::generateApplicationSignature(u"abcde000", secret));
  // With no padding needed, the four extra "0"s change the decoded bytes and so the signature.
  EXPECT_NE(CTessaroPexUtility::generateApplicationSignature(u"abcdefgh", secret),
            CTessaroPexUtility::generateApplicationSignature(u"abcdefgh0000", secret));
  for (const char16_t* source : {u"", u"a", u"ab", u"abc", u"abcd", u"SESSION1DELIVERY99"}) {
    const std::u16string s = CTessaroPexUtility::generateApplicationSignature(source, secret);
    // A SHA-512 digest is 64 bytes, which Base64 encodes as 88 characters ending in two "="
    // characters.
    EXPECT_EQ(s.size(), 88u);
    EXPECT_EQ(s.substr(86), u"==");
    EXPECT_EQ(s, CTessaroPexUtility::generateApplicationSignature(source, secret));
  }
}

// Both "=" inside the source and the URL-safe "-" and "_" are rejected by the decoder.
TEST(PexSignature, SourceOutsideTheAlphabetFailsTheDecoding) {
  pextest::ExpectPexThrow(
      [] { CTessaroPexUtility::generateApplicationSignature(u"abc=defg", TestSecret()); },
      "CTessaroPexBase64DecodeException", "CTessaroPexUtility",
      "Decoding base64 encoded string was failed (lastError=");
  pextest::ExpectPexThrow(
      [] { CTessaroPexUtility::generateApplicationSignature(u"a-b_", TestSecret()); },
      "CTessaroPexBase64DecodeException", "CTessaroPexUtility", "Decoding base64");
}

TEST(PexSignature, MissingOrMalformedSecretIsAClearError) {
  // Dropping the first four characters leaves 1020, so only the length check fails.
  std::u16string shortSecret = TestSecret().substr(4);
  std::u16string badSecret = TestSecret();
  badSecret[10] = u'!';
  struct Case {
    std::u16string secret;
    const char* message;
  } cases[] = {
      {u"", "The signature secret is not configured"},
      {shortSecret, "The signature secret is not 1024 characters long"},
      {badSecret, "The signature secret is not valid Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::u16string problem;
    // The checker and the generator must agree: each case is rejected by both, and the thrown
    // message is the same problem text.
    EXPECT_FALSE(PexCheckSignatureSecret(c.secret, &problem));
    pextest::ExpectPexThrow(
        [&] { CTessaroPexUtility::generateApplicationSignature(u"abcd", c.secret); },
        "CTessaroPexDigestException", "CTessaroPexUtility", c.message);
  }
}

TEST(PexSignature, ConfiguredSecretIsUsedByDefault) {
  PexSetSignatureSecret(TestSecret());
  EXPECT_EQ(
      CTessaroPexUtility::generateApplicationSignature(u"AbJdUssdPen8385OGWGJ6"),
      u"B6XFbSED+ocqEkB5AJ40fnK2m9aJG7jri/ykpDcohKx4503kOJ5JQ+5W6NpHEsQW2NO+6I4gkgPSKvxkQyjwUg==");
  // Clears the process-wide secret so later tests do not pick it up.
  PexSetSignatureSecret(u"");
}
