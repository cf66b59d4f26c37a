/*
 * Turns SIGTERM, SIGINT and any extra signals into handler calls on the event loop: the signal
 * handler writes one byte per signal into a non-blocking pipe, and a QSocketNotifier on the read
 * end drains it. The pipe and the previous dispositions are globals, so only one object may exist
 * at a time.
 */
#include "ui/TerminationSignals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace ui {

namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_previousTerm;
struct sigaction g_previousInt;
std::vector<struct sigaction> g_previousMore;

void OnSignal(int signal) {
  // write may change errno, and the interrupted code must see its own value afterwards.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int)> handler, std::vector<int> more)
    : handler_(std::move(handler)), more_(std::move(more)) {
  // When the pipe cannot be made, no handler is installed and notifier_ stays null, which also
  // makes the destructor do nothing.
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    unsigned char byte;
    // The read end is non-blocking, so the loop ends once the pipe is empty; several signals
    // arriving before the loop runs are each handed on in order.
    while (::read(g_pipe[0], &byte, 1) == 1) {
      if (handler_) handler_(byte);
    }
  });
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &g_previousTerm);
  ::sigaction(SIGINT, &action, &g_previousInt);
  g_previousMore.assign(more_.size(), {});
  for (size_t i = 0; i < more_.size(); ++i) ::sigaction(more_[i], &action, &g_previousMore[i]);
}

TerminationSignals::~TerminationSignals() {
  // A null notifier means the constructor installed nothing, so there is nothing to restore or
  // close.
  if (!notifier_) return;
  ::sigaction(SIGTERM, &g_previousTerm, nullptr);
  ::sigaction(SIGINT, &g_previousInt, nullptr);
  for (size_t i = 0; i < more_.size(); ++i) ::sigaction(more_[i], &g_previousMore[i], nullptr);
  notifier_.reset();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace ui
