#pragma once
// How one conversation reaches the exchange server: the values an
// exchanger and its transfer handler are set up with. Named members, so a
// caller cannot swap two texts or two time-outs unnoticed:
//
//   PexServerSettings server{.serverUrl = url, .sessionId = cookie,
//                            .userAgent = agent, .language = u"ja",
//                            .appVersion = version};
//   auto* ex = CTessaroUploadParameterExchanger::create(server, deliveryId);

#include <memory>
#include <string>

class CTessaroPexProxyAuthenticationUIHandler;

namespace platform::http {
class Internet;
}

struct PexServerSettings {
  // Base URL of the exchange server (http or https); command names are
  // appended to it.
  std::u16string serverUrl;
  // The session cookie: a name and a value joined by "=" (a text without
  // "=" is both).
  std::u16string sessionId;
  std::u16string userAgent;
  // The Accept-Language value.
  std::u16string language;
  // The application version every request carries.
  std::u16string appVersion;
  // Seconds; 0 or less: no limit.
  int connectTimeoutSec = 0;
  int sendTimeoutSec = 0;
  int receiveTimeoutSec = 0;
  // Asked when a proxy demands a sign-in; may be null. Shared: an exchanger
  // (and its transfer handler) keeps it as long as its worker may ask it,
  // also after the object that made it is gone.
  std::shared_ptr<CTessaroPexProxyAuthenticationUIHandler> uiHandler = nullptr;
  // The HTTP layer; null: the system's (platform::http::SystemInternet).
  platform::http::Internet* network = nullptr;
};
