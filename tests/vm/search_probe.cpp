// Searches for boards as fast as it can for a while, for the test rig's row
// that pulls boards out while searches run.
//
//   search_probe plain|board SECONDS [CRASHES]
//
// plain: hid_enumerate and hid_free_enumeration, as a program that calls
// hidapi directly does; board: board_discover, the program's own search.
// The searches run in a worker process; when the worker dies of a signal,
// that is counted and a new worker goes on, until SECONDS have passed (or
// until CRASHES workers have died, when given). The
// worker is named plain_search or board_search, so that the kernel's
// "segfault" lines tell the two apart (a crash inside board_discover's own
// child carries the worker's name). Prints
//
//   searches N crashes C signals S seconds T
//
// N: searches completed, C: workers that died of a signal, S: those signals,
// T: how long it searched.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board.h"

namespace {

[[noreturn]] void search_forever(bool plain, int done_fd) {
    prctl(PR_SET_NAME, plain ? "plain_search" : "board_search", 0, 0, 0);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    board_init();
    for (;;) {
        if (plain) {
            hid_free_enumeration(hid_enumerate(BOARD_VENDOR_ID, BOARD_PRODUCT_ID));
        } else {
            board_discover();
        }
        if (write(done_fd, "s", 1) != 1) {
            _exit(0);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "board") != 0)) {
        std::fprintf(stderr, "usage: search_probe plain|board SECONDS [CRASHES]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const bool plain = std::strcmp(argv[1], "plain") == 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + std::chrono::seconds(std::atoi(argv[2]));
    const int enough_crashes = argc > 3 ? std::atoi(argv[3]) : 0;
    long searches = 0;
    int crashes = 0;
    std::string signals;
    while (std::chrono::steady_clock::now() < deadline && (enough_crashes == 0 || crashes < enough_crashes)) {
        int done[2];
        if (pipe(done) != 0) {
            return 1;
        }
        const pid_t worker = fork();
        if (worker == 0) {
            close(done[0]);
            search_forever(plain, done[1]);
        }
        close(done[1]);
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{done[0], POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) {
                continue;
            }
            char counted[256];
            const ssize_t n = read(done[0], counted, sizeof counted);
            if (n > 0) {
                searches += n;
            } else if (n == 0 || errno != EINTR) {
                ended = true;
            }
        }
        close(done[0]);
        if (!ended) {
            kill(worker, SIGKILL);
        }
        int status = 0;
        waitpid(worker, &status, 0);
        if (ended && WIFSIGNALED(status)) {
            ++crashes;
            signals += (signals.empty() ? "" : ",") + std::to_string(WTERMSIG(status));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("searches %ld crashes %d signals %s seconds %.1f\n", searches, crashes,
                signals.empty() ? "-" : signals.c_str(), seconds);
    return 0;
}
