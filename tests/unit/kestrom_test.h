// The fixture every unit test shares: a test VM, standard error captured, and a fresh private
// copy of the library. On tear-down every block of the extension lists must have been released
// exactly once.
#ifndef KESTROM_UNIT_KESTROM_TEST_H
#define KESTROM_UNIT_KESTROM_TEST_H

#include "test_vm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrom::unit {

using testvm::Call;
using testvm::EventEntry;
using testvm::Fn;
using testvm::FunctionEntry;
using testvm::HeapResponse;
using testvm::kDeadline;
using testvm::Out;
using testvm::TestVm;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The index under which the test VM offers the cycle-finish extension event.
inline constexpr jint kEventIndex = 47;

inline std::string failedCallLine(const std::string& function) {
    return "PELQ: kestrom: failed call to JVMTI " + function + "\n";
}
inline std::string enterLine(int error) {
    return "PELQ: kestrom: error entering monitor: " + std::to_string(error) + "\n";
}
inline std::string exitLine(int error) {
    return "PELQ: kestrom: error exiting monitor: " + std::to_string(error) + "\n";
}

// Runs waitForGCCompletion on a thread of its own. If a test ends early while the call still
// blocks, the destructor interrupts the wait so that the thread can be joined.
class Waiter {
public:
    Waiter(const testvm::KestromLibrary& lib, TestVm& vm)
        : vm_(vm), thread_([this, &lib] {
              const jlong value = lib.waitForGCCompletion(vm_.jniEnv());
              std::lock_guard<std::mutex> lock(m_);
              result_ = value;
              done_.notify_all();
          }) {}

    ~Waiter() {
        const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
        std::unique_lock<std::mutex> lock(m_);
        while (!result_) {
            lock.unlock();
            vm_.interruptWaiter(id());
            lock.lock();
            if (done_.wait_for(lock, std::chrono::milliseconds(20),
                               [this] { return result_.has_value(); })) {
                break;
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                std::fputs("Waiter: waitForGCCompletion never returned\n", stdout);
                std::abort();
            }
        }
        lock.unlock();
        thread_.join();
    }

    std::thread::id id() const { return thread_.get_id(); }

    bool finished() const {
        std::lock_guard<std::mutex> lock(m_);
        return result_.has_value();
    }

    // The call's result, waited for until the deadline (nullopt if it is still blocked).
    std::optional<jlong> result(std::chrono::milliseconds deadline = kDeadline) const {
        std::unique_lock<std::mutex> lock(m_);
        done_.wait_for(lock, deadline, [this] { return result_.has_value(); });
        return result_;
    }

private:
    TestVm& vm_;
    mutable std::mutex m_;
    mutable std::condition_variable done_;
    std::optional<jlong> result_;
    std::thread thread_;  // last: it starts once everything above exists
};

class KestromTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.loaded()) << lib.error();
        ASSERT_TRUE(err.active()) << err.error();
    }

    void TearDown() override { EXPECT_THAT(vm.deallocationProblems(), IsEmpty()) << vm.dump(); }

    // What the test VM offers: both heap functions, and the cycle-finish event or none.
    void offerExtensions(bool functions, bool event) {
        if (functions) {
            vm.offerFunctions({vm.totalMemoryEntry(), vm.freeMemoryEntry()});
        } else {
            vm.offerFunctions({});
        }
        if (event) {
            vm.offerEvents({TestVm::cycleFinishEntry(kEventIndex)});
        } else {
            vm.offerEvents({});
        }
    }

    // Set-up through Agent_OnLoad, which must succeed.
    void setUpAgent(bool functions = true, bool event = true) {
        offerExtensions(functions, event);
        ASSERT_EQ(lib.agentOnLoad(vm.javaVm()), 0) << vm.dump() << err.text();
        ASSERT_EQ(lib.init(vm.jniEnv()), 0);
    }

    // Completes a collection on the calling thread through whichever callback is registered.
    bool complete(jvmtiEnv* env = nullptr) {
        if (vm.extensionEventCallback(kEventIndex) != nullptr) {
            return vm.completeExtensionCollection(kEventIndex, env);
        }
        return vm.completeStandardCollection(env);
    }

    // Completes a collection on a new thread and returns that thread's id once it has ended.
    std::thread::id completeOnNewThread() {
        std::thread thread([this] { EXPECT_TRUE(complete()); });
        const std::thread::id id = thread.get_id();
        thread.join();
        return id;
    }

    // The figure the library holds now, read through a waiter: a completion whose two extension
    // calls fail leaves the figure unchanged and wakes the waiter.
    std::optional<jlong> figureNow() {
        vm.queueHeapResponse(TestVm::kTotalSlot, HeapResponse{JVMTI_ERROR_INTERNAL, false, 0});
        vm.queueHeapResponse(TestVm::kFreeSlot, HeapResponse{JVMTI_ERROR_INTERNAL, false, 0});
        Waiter waiter(lib, vm);
        if (!vm.awaitWaiters(1)) {
            ADD_FAILURE() << "no thread came to wait\n" << vm.dump();
            return std::nullopt;
        }
        completeOnNewThread();
        return waiter.result();
    }

    // Names of the calls from `mark` on, for order checks.
    std::vector<std::string> namesSince(std::size_t mark, bool withDeallocate) const {
        std::vector<std::string> names;
        for (const Call& call : vm.callsSince(mark)) {
            if (withDeallocate || call.fn != Fn::Deallocate) {
                names.push_back(testvm::fnName(call.fn));
            }
        }
        return names;
    }

    TestVm vm;
    testvm::StderrCapture err;
    testvm::KestromLibrary lib;
};

}  // namespace kestrom::unit

#endif
