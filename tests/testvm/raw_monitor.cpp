/*
 * Models a monitor's ownership as data: owner_ and recursions_ say who holds it, while the mutex
 * m_ is held just long enough to read or change them. A thread in wait() puts a Waiter from its
 * own stack into waiters_, and notify, notifyAll or wake sets that record's wake reason, which
 * ends the wait. All state is guarded by m_, with released_, woken_ and changed_ signalling its
 * changes to blocked threads and to tests.
 */
#include "raw_monitor.h"

#include <algorithm>

namespace kestrom::testvm {

jvmtiError RawMonitor::enter() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_);
    if (owner_ == self) {
        ++recursions_;
        return JVMTI_ERROR_NONE;
    }
    // A default-constructed thread id equals no running thread, so it stands for "no owner".
    released_.wait(lock, [this] { return owner_ == std::thread::id(); });
    owner_ = self;
    recursions_ = 1;
    return JVMTI_ERROR_NONE;
}

jvmtiError RawMonitor::exit() {
    std::lock_guard<std::mutex> lock(m_);
    if (owner_ != std::this_thread::get_id()) {
        return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    if (--recursions_ == 0) {
        owner_ = std::thread::id();
        released_.notify_all();
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError RawMonitor::wait(jlong millis) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_);
    if (owner_ != self) {
        return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    // Release fully, whatever the recursion count, and register as a waiter in the same step:
    // a notify that follows our release cannot be missed.
    const int recursions = recursions_;
    // A thread that entered three times gives up all three levels here and gets recursions_ = 3
    // back at the end.
    owner_ = std::thread::id();
    recursions_ = 0;
    released_.notify_all();

    Waiter waiter{self};
    if (spuriousNext_ > 0) {
        --spuriousNext_;
        // With the reason set before the wait begins, the predicate below is true at once. The
        // wait still counts in waitsBegun_ and still gives the monitor up and takes it back.
        waiter.wake = Wake::Spurious;
    }
    waiters_.push_back(&waiter);
    ++waitsBegun_;
    changed_.notify_all();

    const auto woken = [&waiter] { return waiter.wake != Wake::None; };
    if (millis > 0) {
        // wait_for returns the predicate's value, so a wake-up that arrives right at the deadline
        // keeps its own reason and is not turned into a time-out.
        if (!woken_.wait_for(lock, std::chrono::milliseconds(millis), woken)) {
            waiter.wake = Wake::TimedOut;
        }
    } else {
        woken_.wait(lock, woken);
    }
    // The record lives on this stack frame, so it must leave the list before the function returns.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
    changed_.notify_all();

    // Taking the monitor back has no time limit, so a timed wait can last longer than `millis`
    // while another thread owns it.
    released_.wait(lock, [this] { return owner_ == std::thread::id(); });
    owner_ = self;
    recursions_ = recursions;
    return waiter.wake == Wake::Interrupted ? JVMTI_ERROR_INTERRUPT : JVMTI_ERROR_NONE;
}

jvmtiError RawMonitor::notify() {
    std::lock_guard<std::mutex> lock(m_);
    if (owner_ != std::this_thread::get_id()) {
        return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    for (Waiter* waiter : waiters_) {
        if (waiter->wake == Wake::None) {
            waiter->wake = Wake::Notified;
            // All waiters share woken_, and each checks just its own record. Waking a single
            // thread could pick one whose reason is still None and leave the chosen one asleep.
            woken_.notify_all();
            changed_.notify_all();
            break;
        }
    }
    return JVMTI_ERROR_NONE;
}

jvmtiError RawMonitor::notifyAll() {
    std::lock_guard<std::mutex> lock(m_);
    if (owner_ != std::this_thread::get_id()) {
        return JVMTI_ERROR_NOT_MONITOR_OWNER;
    }
    for (Waiter* waiter : waiters_) {
        if (waiter->wake == Wake::None) {
            waiter->wake = Wake::Notified;
        }
    }
    woken_.notify_all();
    changed_.notify_all();
    return JVMTI_ERROR_NONE;
}

bool RawMonitor::ownedBy(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(m_);
    return owner_ == thread;
}

// The caller holds m_. Threads already woken but not yet off the list are left out, so the count
// drops as soon as a notify happens.
std::size_t RawMonitor::waitingLocked() const {
    return static_cast<std::size_t>(std::count_if(
        waiters_.begin(), waiters_.end(), [](const Waiter* w) { return w->wake == Wake::None; }));
}

std::size_t RawMonitor::waiting() const {
    std::lock_guard<std::mutex> lock(m_);
    return waitingLocked();
}

std::size_t RawMonitor::waitsBegun() const {
    std::lock_guard<std::mutex> lock(m_);
    return waitsBegun_;
}

bool RawMonitor::awaitWaiting(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, deadline, [&] { return waitingLocked() >= n; });
}

// waitsBegun_ only grows, so this also sees waits that began and ended before the test looked,
// which awaitWaiting can miss.
bool RawMonitor::awaitWaitsBegun(std::size_t n, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(m_);
    return changed_.wait_for(lock, deadline, [&] { return waitsBegun_ >= n; });
}

// Needs no ownership of the monitor, unlike notify. Returns false if the thread is not waiting or
// already has a wake reason.
bool RawMonitor::wake(std::thread::id thread, Wake how) {
    std::lock_guard<std::mutex> lock(m_);
    for (Waiter* waiter : waiters_) {
        if (waiter->thread == thread && waiter->wake == Wake::None) {
            waiter->wake = how;
            woken_.notify_all();
            changed_.notify_all();
            return true;
        }
    }
    return false;
}

bool RawMonitor::interrupt(std::thread::id thread) { return wake(thread, Wake::Interrupted); }

bool RawMonitor::spuriousWakeup(std::thread::id thread) { return wake(thread, Wake::Spurious); }

void RawMonitor::spuriousReturnNextWaits(int n) {
    std::lock_guard<std::mutex> lock(m_);
    spuriousNext_ = n;
}

}  // namespace kestrom::testvm
