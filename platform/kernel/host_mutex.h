// Guards the stand-in's own tables. One host thread executes machine code at a time, so such a
// lock mostly orders host threads outside the machine (a test's, the watchdog); on the machine
// what matters is that the schedule never hands the host to another processor while one is
// held (that processor could block on it while its holder waits for the host), and that
// nothing waits for the machine while holding one. Both are checked.
#pragma once

#include <mutex>

namespace sim {

class HostMutex {
public:
    void lock();
    void unlock();
    bool try_lock();

private:
    std::mutex mutex_;
};

// Host mutexes the calling host thread holds.
unsigned HostMutexesHeld();

}  // namespace sim
