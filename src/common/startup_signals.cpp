#include "common/startup_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/log.h"

namespace common {
namespace {

int wake_fd = -1;  // the write end of the pipe that the watcher reads

// Only what is safe in a signal handler: one write of the signal's number.
void onSignal(int sig) {
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(sig);
    (void)!::write(wake_fd, &number, 1);
    errno = saved;
}

}  // namespace

void EndStartupOnSignal() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    wake_fd = fds[1];
    const int read_fd = fds[0];
    // The line is written from a thread of its own: formatting and writing a log line is not
    // safe inside the handler.
    std::thread([read_fd] {
        unsigned char number = 0;
        ssize_t got;
        do {
            got = ::read(read_fd, &number, 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) return;
        Fatal(std::string("stopped by ") + (number == SIGINT ? "SIGINT" : "SIGTERM") +
              " during start-up");
    }).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // The server never reloads; a hang-up during start-up is as harmless as one while serving.
    ::signal(SIGHUP, SIG_IGN);
}

}  // namespace common
