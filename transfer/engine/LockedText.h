#pragma once
// A text that two threads share: every read is a copy taken under the
// text's own lock, every write replaces it under that lock.

#include <mutex>
#include <string>
#include <string_view>

class LockedText {
 public:
  std::u16string Get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_text;
  }
  void Set(std::u16string_view text) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_text = text;
  }
  // Appends text, after `separator` when the text is not empty.
  void Append(std::u16string_view text, std::u16string_view separator) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_text.empty()) m_text += separator;
    m_text += text;
  }

 private:
  mutable std::mutex m_lock;
  std::u16string m_text;
};
