/*
 * Turns the first SIGINT or SIGTERM into a flag that a run can poll, and into a forced exit when
 * the run does not end in time. The detached watcher takes the signal with sigwait, publishes it
 * in s_signal and then counts down the grace period. Those two atomics are what it shares with the
 * other threads.
 */
#include "examples/interrupt.h"

#include "examples/outputs.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace dalkhost::cli {

namespace {

std::atomic<int> s_signal{0};
std::atomic<int64_t> s_graceMilliseconds{0};

void Watch(sigset_t signals) {
    int taken = 0;
    if (sigwait(&signals, &taken) != 0) return;
    s_signal = taken;
    // A second signal, or the end of the grace period, ends the process here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_graceMilliseconds.load());
    std::thread second([signals] {
        int again = 0;
        if (sigwait(&signals, &again) == 0) {
            RemoveStagedOutputsForExit();
            _exit(128 + again);
        }
    });
    second.detach();
    // If main returns during this wait, the process ends with main's own exit code.
    while (std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RemoveStagedOutputsForExit();
    static const char kText[] = "dalkhost: interrupted\n";
    if (write(STDERR_FILENO, kText, sizeof kText - 1) < 0) {
        // nothing more to say on a closed stderr
    }
    // _exit skips static destructors, which other threads may still depend on. SIGINT (2) gives
    // 130.
    _exit(128 + taken);
}

}  // namespace

void InstallInterruptHandling() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread(Watch, signals).detach();
}

bool InterruptRequested() { return s_signal.load() != 0; }

int InterruptSignal() { return s_signal.load(); }

void SetInterruptGrace(std::chrono::milliseconds grace) { s_graceMilliseconds = grace.count(); }

}  // namespace dalkhost::cli
