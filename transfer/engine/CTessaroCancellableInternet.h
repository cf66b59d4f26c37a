#pragma once
// The HTTP layer as one transfer's steps see it: every request opened through
// it can be ended at once from another thread. Deleting a transfer cancels
// its requests, so a step blocked in a receive time-out returns within about
// a second instead of freezing the user-interface thread that deletes it.
// Requests opened after the cancel fail at once.

#include <memory>

#include "platform/http.h"

class CTessaroCancellableInternet : public platform::http::Internet {
 public:
  // base: the layer that does the work; null: the system's.
  explicit CTessaroCancellableInternet(platform::http::Internet* base);
  ~CTessaroCancellableInternet() override;

  std::unique_ptr<platform::http::Session> openSession(std::u16string_view agent) override;
  bool setCookie(std::u16string_view url, std::u16string_view name,
                 std::u16string_view value) override;

  // Ends every open request and every later one.
  void CancelAll();
  bool IsCancelled() const;

  struct Registry;

 private:
  platform::http::Internet& m_base;
  std::shared_ptr<Registry> m_registry;
};
