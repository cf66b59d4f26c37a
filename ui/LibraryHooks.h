#pragma once
// Plugs the landed libraries' user-interface seams into the modal seam:
// the Pex library's message box (user text 1418 after a failed proxy
// sign-in) and the HTTP layer's proxy credential provider. Both are asked
// on worker threads and reach the UI thread through CallOnUi; a cancelled
// call gives no box and a cancelled sign-in.
//
// How a program uses it: InstallLibraryHooks() once at start-up, after the
// QApplication exists; RemoveLibraryHooks() at exit, after BeginUiShutdown.
// Tests install a ScriptedModal and call the same.

#include <string_view>

#include "platform/http.h"

namespace ui {

// The provider: asks Modal::Current().proxyCredentials.
class UiCredentialProvider : public platform::http::CredentialProvider {
 public:
  uint32_t proxyCredentials(std::u16string_view proxy, std::u16string_view realm,
                            std::u16string& user, std::u16string& password) override;
};

// The Pex sink: an OK box with the text and the application's caption.
void PexBoxSink(const std::u16string& text);

void InstallLibraryHooks();
void RemoveLibraryHooks();

}  // namespace ui
