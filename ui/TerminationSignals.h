#pragma once
// SIGTERM and SIGINT delivered to the UI thread: the signal handler only
// writes the signal's number into a pipe, and the event loop calls the
// handler, where a program runs its accepted quit (BeginUiShutdown ends the
// boxes and dialogs still open; they answer 2).
//
// How a program uses it: a TerminationSignals member of its application
// object, made on the UI thread after the QApplication; one at a time.
// How a test uses it: raise(SIGTERM) and run the event loop.

#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace ui {

class TerminationSignals {
 public:
  // `more`: further signals handed to the handler the same way (a program's
  // test seam, for instance).
  explicit TerminationSignals(std::function<void(int signal)> handler, std::vector<int> more = {});
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::function<void(int)> handler_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<int> more_;
};

}  // namespace ui
