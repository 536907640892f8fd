/*
 * Wraps std::mutex and counts the locks the calling thread holds; the count covers every HostMutex
 * together, not one in particular.
 */
#include "host_mutex.h"

namespace sim {
namespace {
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_held = 0;
}  // namespace

void HostMutex::lock() {
    mutex_.lock();
    ++t_held;
}

void HostMutex::unlock() {
    --t_held;
    mutex_.unlock();
}

bool HostMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    ++t_held;
    return true;
}

unsigned HostMutexesHeld() { return t_held; }

}  // namespace sim
