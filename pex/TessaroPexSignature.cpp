// The application signature of CTessaroPexUtility: SHA-512 over the decoded
// signature source followed by the decoded signature secret.

#include <openssl/evp.h>

#include <memory>

#include "pex/PexLog.h"
#include "pex/PexSignatureSecret.h"
#include "pex/PexText.h"
#include "pex/TessaroPexException.h"
#include "pex/TessaroPexUtility.h"
#include "platform/base64.h"
#include "platform/error.h"

namespace {

// Tag passed to every exception raised here, by both the digest and the Base64 helpers.
const char16_t kWhere[] = u"CTessaroPexUtility";
// The SHA-512 output size in bytes. Base64 without line breaks turns it into (64 + 2) / 3 * 4 = 88
// characters.
constexpr unsigned kDigestLength = 64;

// The platform's last error as decimal text, for failure messages; a failed platform::Base64Decode
// sets it before returning false.
std::u16string LastError() { return PexDecimal(platform::GetLastError()); }

// Overwrites and frees secret bytes on every way out.
struct WipedBytes {
  // Holds the decoded secret; the destructor clears it whether Digest returns or throws.
  std::vector<uint8_t> bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Lets unique_ptr release the OpenSSL context on each exit from Digest.
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Validates the secret text before decoding it, then hashes the message bytes followed by the
// secret bytes. Swapping the two updates gives a different signature. Any failure throws a digest
// exception.
void Digest(const std::vector<uint8_t>& message, const std::u16string& secretText,
            uint8_t (&digest)[kDigestLength]) {
  std::u16string problem;
  if (!PexCheckSignatureSecret(secretText, &problem)) {
    throw CTessaroPexDigestException(kWhere, __LINE__, problem);
  }
  WipedBytes secret;
  secret.bytes = CTessaroPexUtility::base64Decode(secretText);

  const EVP_MD* md = EVP_sha512();
  if (md == nullptr) {
    throw CTessaroPexDigestException(
        kWhere, __LINE__,
        u"Opening the SHA-512 digest algorithm provider was failed (lastError=" + LastError() +
            u").");
  }
  // Guards the fixed 64-byte output buffer, so the final call cannot write past it.
  if (EVP_MD_get_size(md) != static_cast<int>(kDigestLength)) {
    throw CTessaroPexDigestException(
        kWhere, __LINE__,
        u"Unexpected hash length (actual=" + PexDecimal(EVP_MD_get_size(md)) + u", expected=64).");
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) throw CTessaroPexException(kWhere, __LINE__);
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
    throw CTessaroPexDigestException(
        kWhere, __LINE__, u"Creating a hash object was failed (lastError=" + LastError() + u").");
  }
  if (EVP_DigestUpdate(ctx.get(), message.data(), message.size()) != 1) {
    throw CTessaroPexDigestException(
        kWhere, __LINE__,
        u"Performing hashing on the given message was failed (lastError=" + LastError() + u").");
  }
  if (EVP_DigestUpdate(ctx.get(), secret.bytes.data(), secret.bytes.size()) != 1) {
    throw CTessaroPexDigestException(
        kWhere, __LINE__,
        u"Performing hashing on the given secret was failed (lastError=" + LastError() + u").");
  }
  unsigned int length = 0;
  // The reported length must also be 64, so a short result never reaches the caller.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != kDigestLength) {
    throw CTessaroPexDigestException(
        kWhere, __LINE__, u"Finishing to hash was failed (lastError=" + LastError() + u").");
  }
}

}  // namespace

// Strict decoding: line breaks only between groups, no spaces or tabs, and padding required. The
// temporary byte string is cleansed once it is copied out.
std::vector<uint8_t> CTessaroPexUtility::base64Decode(std::u16string_view text) {
  std::string bytes;
  if (!platform::Base64Decode(text, platform::kBase64 | platform::kBase64Strict, bytes)) {
    throw CTessaroPexBase64DecodeException(
        kWhere, __LINE__,
        u"Decoding base64 encoded string was failed (lastError=" + LastError() + u").");
  }
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

// Standard alphabet with no CR or LF, so the output is a single line.
std::u16string CTessaroPexUtility::base64Encode(const uint8_t* bytes, size_t length) {
  return platform::Base64EncodeW(std::string_view(reinterpret_cast<const char*>(bytes), length),
                                 platform::kBase64 | platform::kBase64NoCrLf);
}

std::u16string CTessaroPexUtility::generateApplicationSignature(const std::u16string& source) {
  // Uses the built-in secret from PexSignatureSecret.
  return generateApplicationSignature(source, PexSignatureSecret());
}

std::u16string CTessaroPexUtility::generateApplicationSignature(const std::u16string& source,
                                                                const std::u16string& secret) {
  // Extends the source with the symbol '0' until its length is a multiple of 4, so strict decoding
  // accepts a short tail. For example, "abcdef" becomes "abcdef00" and decodes to 6 bytes. A
  // length already a multiple of 4 is left unchanged.
  std::u16string padded = source;
  while (padded.size() % 4 != 0) padded.push_back(u'0');
  const std::vector<uint8_t> message = base64Decode(padded);
  uint8_t digest[kDigestLength] = {};
  Digest(message, secret, digest);
  std::u16string signature = base64Encode(digest, sizeof digest);
  // The raw digest is wiped from the stack once it is encoded.
  OPENSSL_cleanse(digest, sizeof digest);
  return signature;
}
