// The settings block: the live copy the engine runs with, its registry value "MixerKZ512" in
// the device's driver key, the load-time check, the apply of a client's block and the save
// thread.
#pragma once

#include <atomic>

#include <wdm.h>

#include <common/driver_params.h>

// The settings fields of the streaming engine; the engine embeds them.
struct ParamsFields {
    DriverParams Params;         // the live block
    DriverParams PendingParams;  // what the save thread applies
    UCHAR VersionBytes[3];       // the device's firmware version; nothing writes them
    volatile LONG SaveThreadRunning;
    PETHREAD SaveThread;         // referenced while it may still run
};

// What the settings block needs of the streaming engine.
class ParamsEngine {
public:
    virtual ParamsFields& ParamsState() = 0;
    // The USB device's PDO, whose driver key holds "MixerKZ512".
    virtual PDEVICE_OBJECT ParamsPdo() = 0;
    virtual NTSTATUS EngineSetBufferCount(ULONG count) = 0;
    virtual NTSTATUS EngineSetSampleRate(ULONG rate, ULONG formatFlag) = 0;
    // The format flag stored with the rate in force.
    virtual ULONG RateNonPcmFlag() = 0;
    // The engine's reconfiguration mutex (recursive; PASSIVE_LEVEL), under which the engine
    // writes the live block's rate, frames and count. An engine whose live block only the
    // settings block writes needs none.
    virtual VOID LockReconfiguration(const char* /*routine*/) {}
    virtual VOID UnlockReconfiguration() {}

protected:
    ~ParamsEngine() = default;
};

constexpr ULONG ParamsBytes = sizeof(DriverParams);

void ParamsSetDefaults(DriverParams* block);
NTSTATUS ParamsLoad(ParamsEngine* engine, DriverParams* block, ULONG length);
NTSTATUS ParamsSave(ParamsEngine* engine, const DriverParams* block, ULONG length);
VOID ParamsCheck(DriverParams* block);
// The live block at initialisation: the defaults overlaid by the stored value and checked,
// with version bytes 0, 1, 0.
VOID ParamsInitializeLive(ParamsEngine* engine);
// PASSIVE_LEVEL. Holds the engine's reconfiguration mutex from the first comparison to the
// last byte copied.
VOID ParamsApply(ParamsEngine* engine, DriverParams* block);
DriverParams* RefreshParamsVersion(ParamsEngine* engine);
// PASSIVE_LEVEL. Starts run one at a time under the engine's reconfiguration mutex.
VOID MyThreadStart(ParamsEngine* engine);
KSTART_ROUTINE SaveThreadRoutine;
// Waits until a save thread that was started has ended. The engine's teardown calls it before
// it takes any engine lock, since the thread's apply takes the engine's locks.
VOID ParamsWaitForSaveThread(ParamsEngine* engine);

// The routing words and MonitorForce of the live block are read at DISPATCH_LEVEL without a
// lock: every access is a whole 32-bit word.
inline LONG ReadParamsWord(const LONG& word) {
    return std::atomic_ref<LONG>(const_cast<LONG&>(word)).load(std::memory_order_relaxed);
}
inline ULONG ReadParamsWord(const ULONG& word) {
    return std::atomic_ref<ULONG>(const_cast<ULONG&>(word)).load(std::memory_order_relaxed);
}
inline void WriteParamsWord(LONG& word, LONG value) {
    std::atomic_ref<LONG>(word).store(value, std::memory_order_relaxed);
}
inline void WriteParamsWord(ULONG& word, ULONG value) {
    std::atomic_ref<ULONG>(word).store(value, std::memory_order_relaxed);
}
