#include "settings_block.h"

#include <ntstrsafe.h>

namespace {

constexpr ULONG kDefaultSampleRate = 44100;
constexpr ULONG kDefaultBufferFrames = 256;
constexpr ULONG kDefaultBufferCount = 2;
constexpr ULONG kMinBufferFrames = 32;
constexpr ULONG kMaxBufferFrames = 1024;
constexpr ULONG kMinBufferCount = 2;
constexpr ULONG kMaxBufferCount = 5;
// What a stored value out of range becomes.
constexpr ULONG kCheckedBufferFrames = 1024;
constexpr ULONG kCheckedBufferCount = 4;
constexpr LONG kMaxClient = 3;
constexpr LONG kNoLink = -1;

// The driver key of the device in the current hardware profile.
constexpr ULONG kParamsKeyType = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;

bool IsSupportedRate(ULONG rate) { return rate == 44100 || rate == 48000 || rate == 96000; }

// The value "MixerKZ512", named as it has always been formatted, in the driver key opened
// with the given access.
struct ParamsValue {
    WCHAR name[11];
    UNICODE_STRING valueName;
    HANDLE key = nullptr;

    NTSTATUS Open(ParamsEngine* engine, ACCESS_MASK access) {
        NTSTATUS status = RtlStringCchPrintfW(name, ARRAYSIZE(name), L"%ls%d%d", L"MixerKZ5", 1, 2);
        if (!NT_SUCCESS(status)) return status;
        RtlInitUnicodeString(&valueName, name);
        return IoOpenDeviceRegistryKey(engine->ParamsPdo(), kParamsKeyType, access, &key);
    }
    ~ParamsValue() {
        if (key) ZwClose(key);
    }
};

}  // namespace

void ParamsSetDefaults(DriverParams* block) {
    RtlZeroMemory(block, sizeof(*block));
    block->SampleRate = kDefaultSampleRate;
    block->BufferFrames = kDefaultBufferFrames;
    block->BufferCount = kDefaultBufferCount;
    block->DrvSet = 1;
    block->RecordMute = 1;
}

NTSTATUS ParamsLoad(ParamsEngine* engine, DriverParams* block, ULONG length) {
    PAGED_CODE();
    ParamsValue value;
    NTSTATUS status = value.Open(engine, KEY_READ);
    if (!NT_SUCCESS(status)) return status;

    // Room for a whole block: a longer value does not fit and leaves the block as it is.
    union {
        KEY_VALUE_PARTIAL_INFORMATION info;
        UCHAR bytes[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + ParamsBytes];
    } buffer;
    ULONG resultLength = 0;
    status = ZwQueryValueKey(value.key, &value.valueName, KeyValuePartialInformation, &buffer,
                             sizeof(buffer), &resultLength);
    if (NT_SUCCESS(status)) {
        // Whatever its registry type, a value of up to a block overlays the first bytes.
        ULONG taken = buffer.info.DataLength;
        if (taken > length) taken = length;
        RtlCopyMemory(block, buffer.info.Data, taken);
    }
    return status;
}

NTSTATUS ParamsSave(ParamsEngine* engine, const DriverParams* block, ULONG length) {
    PAGED_CODE();
    ParamsValue value;
    NTSTATUS status = value.Open(engine, KEY_WRITE);
    if (!NT_SUCCESS(status)) return status;
    return ZwSetValueKey(value.key, &value.valueName, 0, REG_BINARY,
                         const_cast<DriverParams*>(block), length);
}

VOID ParamsCheck(DriverParams* block) {
    for (ULONG i = 0; i < ARRAYSIZE(block->Routing); ++i) {
        RoutingEntry& entry = block->Routing[i];
        if (entry.DestClient < 0 || entry.DestClient > kMaxClient) entry.DestClient = 0;
        if (entry.DestChannel < 0 || entry.DestChannel > 1) entry.DestChannel = LONG(i % 2);
        // The input path picks a device input channel by Link: anything but a channel is none.
        if (entry.Link < kNoLink || entry.Link > 1) entry.Link = kNoLink;
    }
    if (!IsSupportedRate(block->SampleRate)) block->SampleRate = kDefaultSampleRate;
    if (block->BufferFrames < kMinBufferFrames || block->BufferFrames > kMaxBufferFrames)
        block->BufferFrames = kCheckedBufferFrames;
    if (block->BufferCount < kMinBufferCount || block->BufferCount > kMaxBufferCount)
        block->BufferCount = kCheckedBufferCount;
}

VOID ParamsInitializeLive(ParamsEngine* engine) {
    PAGED_CODE();
    DriverParams block;
    ParamsSetDefaults(&block);
    // A missing or unreadable value leaves the defaults; the status is of no further use.
    ParamsLoad(engine, &block, ParamsBytes);
    ParamsCheck(&block);
    block.VersionLetter = 0;
    block.VersionMajor = 1;
    block.VersionMinor = 0;
    engine->ParamsState().Params = block;
}

VOID ParamsApply(ParamsEngine* engine, DriverParams* block) {
    PAGED_CODE();
    // One reconfiguration from the first comparison to the last byte copied: the engine's
    // own changes of the live block (frames, count, rate) come wholly before or after it.
    engine->LockReconfiguration("ParamsApply");
    DriverParams& live = engine->ParamsState().Params;

    if (block->BufferCount != live.BufferCount &&
        !NT_SUCCESS(engine->EngineSetBufferCount(block->BufferCount)))
        block->BufferCount = live.BufferCount;
    if (block->SampleRate != live.SampleRate &&
        !NT_SUCCESS(engine->EngineSetSampleRate(block->SampleRate, engine->RateNonPcmFlag())))
        block->SampleRate = live.SampleRate;

    // The stored value keeps the client's routing; a failed save leaves the live block to
    // take the values all the same.
    ParamsSave(engine, block, ParamsBytes);

    // The running mixer reads the routing words and MonitorForce at DISPATCH_LEVEL: they are
    // cleared word by word and never hold the client's values, not even for a moment.
    for (RoutingEntry& entry : live.Routing) {
        for (LONG* word : {&entry.Enable, &entry.InboundCount, &entry.DestClient, &entry.DestSide,
                           &entry.DestChannel, &entry.Mute, &entry.Link})
            WriteParamsWord(*word, 0);
    }
    WriteParamsWord(live.MonitorForce, 0);
    constexpr size_t kRoutingStart = offsetof(DriverParams, Routing);
    constexpr size_t kRoutingEnd = kRoutingStart + sizeof(DriverParams::Routing);
    constexpr size_t kMonitorStart = offsetof(DriverParams, MonitorForce);
    constexpr size_t kMonitorEnd = kMonitorStart + sizeof(ULONG);
    auto* to = reinterpret_cast<UCHAR*>(&live);
    auto* from = reinterpret_cast<const UCHAR*>(block);
    RtlCopyMemory(to, from, kRoutingStart);
    RtlCopyMemory(to + kRoutingEnd, from + kRoutingEnd, kMonitorStart - kRoutingEnd);
    RtlCopyMemory(to + kMonitorEnd, from + kMonitorEnd, sizeof(DriverParams) - kMonitorEnd);
    engine->UnlockReconfiguration();
}

DriverParams* RefreshParamsVersion(ParamsEngine* engine) {
    ParamsFields& fields = engine->ParamsState();
    fields.Params.VersionLetter = fields.VersionBytes[0];
    fields.Params.VersionMajor = fields.VersionBytes[1];
    fields.Params.VersionMinor = fields.VersionBytes[2];
    return &fields.Params;
}

VOID ParamsWaitForSaveThread(ParamsEngine* engine) {
    PAGED_CODE();
    ParamsFields& fields = engine->ParamsState();
    if (!fields.SaveThread) return;
    KeWaitForSingleObject(fields.SaveThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(fields.SaveThread);
    fields.SaveThread = nullptr;
}

VOID MyThreadStart(ParamsEngine* engine) {
    PAGED_CODE();
    ParamsFields& fields = engine->ParamsState();
    // Starts run one at a time, from the test of the flag to the store of the new thread's
    // reference: two at once start one thread, and a thread that ends early is never left
    // without the reference the teardown waits on. The thread's own apply waits for the
    // mutex; the thread that ran before has cleared its flag only once it no longer needs it.
    engine->LockReconfiguration("MyThreadStart");
    if (fields.SaveThreadRunning) {
        engine->UnlockReconfiguration();
        return;
    }
    // A thread that ran before has cleared its flag and is ending: let it go first.
    ParamsWaitForSaveThread(engine);

    RefreshParamsVersion(engine);
    // The thread applies what it is given: the live block, never an empty one.
    fields.PendingParams = fields.Params;
    InterlockedExchange(&fields.SaveThreadRunning, 1);

    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                           SaveThreadRoutine, engine);
    if (!NT_SUCCESS(status)) {
        InterlockedExchange(&fields.SaveThreadRunning, 0);
        engine->UnlockReconfiguration();
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL,
                   "MyThreadStart ERROR PsCreateSystemThread \n");
        return;
    }
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode,
                                             &object, nullptr)))
        fields.SaveThread = static_cast<PETHREAD>(object);
    ZwClose(thread);
    engine->UnlockReconfiguration();
}

VOID SaveThreadRoutine(PVOID context) {
    auto* engine = static_cast<ParamsEngine*>(context);
    ParamsFields& fields = engine->ParamsState();
    DriverParams block = fields.PendingParams;
    ParamsApply(engine, &block);
    InterlockedExchange(&fields.SaveThreadRunning, 0);
    PsTerminateSystemThread(STATUS_SUCCESS);
}
