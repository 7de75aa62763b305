// A JVMTI raw monitor built on a mutex and condition variables: owner tracking, recursive entry,
// a wait that releases the monitor fully and takes it back with the same recursion count, and
// the test's hooks for interrupts and spurious returns. Internal to the test VM.
#ifndef KESTROM_TESTVM_RAW_MONITOR_H
#define KESTROM_TESTVM_RAW_MONITOR_H

#include <jvmti.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrom::testvm {

class RawMonitor {
public:
    explicit RawMonitor(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }

    // Blocks until the monitor is free or already the caller's.
    jvmtiError enter();
    // JVMTI_ERROR_NOT_MONITOR_OWNER when the caller does not own it.
    jvmtiError exit();
    // JVMTI_ERROR_NOT_MONITOR_OWNER at once when the caller does not own it; otherwise releases
    // it fully, waits for a notify, an interrupt (JVMTI_ERROR_INTERRUPT), a spurious wake-up or
    // the time-out (millis > 0), then takes it back.
    jvmtiError wait(jlong millis);
    jvmtiError notify();
    jvmtiError notifyAll();

    bool ownedBy(std::thread::id thread) const;
    std::size_t waiting() const;
    std::size_t waitsBegun() const;
    bool awaitWaiting(std::size_t n, std::chrono::milliseconds deadline) const;
    bool awaitWaitsBegun(std::size_t n, std::chrono::milliseconds deadline) const;
    bool interrupt(std::thread::id thread);
    bool spuriousWakeup(std::thread::id thread);
    void spuriousReturnNextWaits(int n);

private:
    enum class Wake { None, Notified, Interrupted, Spurious, TimedOut };
    struct Waiter {
        std::thread::id thread;
        Wake wake = Wake::None;
    };

    bool wake(std::thread::id thread, Wake how);
    std::size_t waitingLocked() const;

    const std::string name_;
    mutable std::mutex m_;
    std::condition_variable released_;         // the monitor became free
    std::condition_variable woken_;            // some waiter was woken
    mutable std::condition_variable changed_;  // waiters or waits begun changed
    std::thread::id owner_;
    int recursions_ = 0;
    std::vector<Waiter*> waiters_;
    std::size_t waitsBegun_ = 0;
    int spuriousNext_ = 0;
};

}  // namespace kestrom::testvm

#endif
