// Small helpers for the dispatcher's and object manager's tests.
#pragma once

#include <functional>

#include <gtest/gtest.h>
#include <string>

#include <wdm.h>

#include "kernel.h"
#include "dispatcher/scheduler.h"
#include "verifier.h"

namespace schedtest {

// One processor with seed 0: the plain FIFO schedule whose orders the dispatcher's own tests
// pin down.
inline sim::KernelConfig FifoConfig() {
    sim::KernelConfig config;
    config.processors = 1;
    config.seed = 0;
    return config;
}

// A booted kernel core for each test, on the FIFO schedule.
class KernelTest : public ::testing::Test {
protected:
    sim::Kernel kernel{FifoConfig()};
};

using sim::RuleBroken;

inline LARGE_INTEGER Relative(LONGLONG ticks) {
    LARGE_INTEGER t;
    t.QuadPart = -ticks;
    return t;
}

inline NTSTATUS WaitTicks(PVOID object, LONGLONG ticks) {
    LARGE_INTEGER timeout = Relative(ticks);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

inline NTSTATUS WaitForever(PVOID object) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
}

inline void Sleep(LONGLONG ticks) {
    LARGE_INTEGER interval = Relative(ticks);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// A machine thread the test joins: waits for its end and drops the reference.
class TestThread {
public:
    TestThread(const std::string& name, std::function<void()> body)
        : thread_(sim::sched::StartThread(name, std::move(body))) {}
    ~TestThread() { Join(); }
    TestThread(const TestThread&) = delete;
    TestThread& operator=(const TestThread&) = delete;
    void Join() {
        if (!thread_) return;
        WaitForever(thread_);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
    }
    PKTHREAD object() const { return thread_; }

private:
    PKTHREAD thread_;
};

}  // namespace schedtest
