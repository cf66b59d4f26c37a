#pragma once
// The proxy-authentication UI handler: how the library asks the program
// when a proxy demands authentication (HTTP 407) during an exchange.
//
// Credentials themselves come through the HTTP layer's credential provider
// (the programs install their sign-in dialog there; tests inject their own).
// The handler decides how that provider is reached and whether to resend
// after it answered.

#include <cstdint>
#include <string>

#include "platform/http.h"

class CTessaroPexProxyAuthenticationUIHandler {
 public:
  virtual ~CTessaroPexProxyAuthenticationUIHandler() = default;
  // Called before the credentials are asked for. The caller starts with a
  // null owner window and flags 0 and replaces those defaults itself.
  virtual void fetchOptions(void*& ownerWindow, uint32_t& flags) = 0;
  // The verdict on the provider's result: true to resend the request.
  virtual bool evaluateResult(uint32_t result) = 0;
  // The provider asked for credentials; null: the process default.
  virtual platform::http::CredentialProvider* credentialProvider() { return nullptr; }
};

// Shows a user text in a message box (OK button only) and returns once it
// is closed. The programs install their UI-thread box; without one the text
// is only logged.
using PexMessageBoxSink = void (*)(const std::u16string& text);
void PexSetMessageBoxSink(PexMessageBoxSink sink);

class CTessaroPexProxyAuthenticationUIHandlerImpl : public CTessaroPexProxyAuthenticationUIHandler {
 public:
  explicit CTessaroPexProxyAuthenticationUIHandlerImpl(
      platform::http::CredentialProvider* provider = nullptr)
      : m_provider(provider) {}
  // Leaves both outputs as they are, so the defaults apply.
  void fetchOptions(void*& ownerWindow, uint32_t& flags) override {}
  // True for ERROR_INTERNET_FORCE_RETRY; otherwise shows user text 1418 and
  // returns false once the box is closed.
  bool evaluateResult(uint32_t result) override;
  platform::http::CredentialProvider* credentialProvider() override { return m_provider; }

 private:
  platform::http::CredentialProvider* m_provider;
};
