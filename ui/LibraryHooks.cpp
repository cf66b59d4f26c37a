/*
 * Adapts the Pex message box and the HTTP proxy sign-in to Modal::Current(), and installs or
 * removes both as process-wide hooks over one static provider.
 */
#include "ui/LibraryHooks.h"

#include "pex/TessaroPexProxyAuthenticationUIHandler.h"
#include "platform/error.h"
#include "ui/Modal.h"

namespace ui {

uint32_t UiCredentialProvider::proxyCredentials(std::u16string_view proxy,
                                                std::u16string_view realm, std::u16string& user,
                                                std::u16string& password) {
  const auto answer = Modal::Current().proxyCredentials(proxy, realm);
  // On a cancel, user and password are left as they were.
  if (!answer) return platform::ERROR_CANCELLED;
  user = answer->user;
  password = answer->password;
  return platform::ERROR_INTERNET_FORCE_RETRY;
}

void PexBoxSink(const std::u16string& text) { Modal::Current().box(text, u"", kBoxOk); }

namespace {
UiCredentialProvider g_provider;
}  // namespace

void InstallLibraryHooks() {
  PexSetMessageBoxSink(&PexBoxSink);
  platform::http::SetDefaultCredentialProvider(&g_provider);
}

void RemoveLibraryHooks() {
  PexSetMessageBoxSink(nullptr);
  // The default is cleared only while it is still this provider, so one set by other code in the
  // meantime stays.
  if (platform::http::DefaultCredentialProvider() == &g_provider) {
    platform::http::SetDefaultCredentialProvider(nullptr);
  }
}

}  // namespace ui
