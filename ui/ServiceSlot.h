#pragma once
// The process-wide slot behind each service's Current(): an installed
// object (not owned), else a default made at first use.
//
// How a test uses it: Scoped<Modal> scope(myModal); puts the double in for
// the scope's life and the previous one back after it.

#include <atomic>
#include <memory>
#include <mutex>

namespace ui {

template <class T>
class ServiceSlot {
 public:
  using Factory = std::unique_ptr<T> (*)();

  T& current(Factory makeDefault) {
    if (T* t = installed_.load()) return *t;
    std::call_once(once_, [&] { default_ = makeDefault().release(); });
    return *default_;
  }
  // Installs `t` (null: back to the default) and returns the one before.
  T* install(T* t) { return installed_.exchange(t); }

 private:
  std::atomic<T*> installed_{nullptr};
  std::once_flag once_;
  T* default_ = nullptr;  // kept to the end of the process
};

// Installs a service object for the scope's life (T::Install).
template <class T>
class Scoped {
 public:
  explicit Scoped(T& t) : previous_(T::Install(&t)) {}
  ~Scoped() { T::Install(previous_); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;

 private:
  T* previous_;
};

}  // namespace ui
