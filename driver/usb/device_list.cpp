// The driver-wide device list. Its lock is a spin lock because the shared-block table's removals
// walk the list under their own spin lock. A cleanup that works on a device at PASSIVE_LEVEL
// counts itself in the entry's Users, and the removal waits for it before the entry goes.
#include "device_list.h"

#include "audio_device.h"
#include "usb_audio_engine.h"

namespace {

struct DeviceListEntry {
    LIST_ENTRY Link;
    AudioDevice* Device;
    LONG Users;          // cleanups working on the device outside the list's lock
    ULONG Removing;      // set by the removal: no new user takes the entry
    KEVENT NoUsers;      // notification event, signalled while Users is 0
};

KSPIN_LOCK g_listLock = 0;  // a zeroed spin lock is an initialised one
LIST_ENTRY g_devices = {&g_devices, &g_devices};

class ListLock {
public:
    ListLock() { KeAcquireSpinLock(&g_listLock, &irql_); }
    ~ListLock() { KeReleaseSpinLock(&g_listLock, irql_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    KIRQL irql_;
};

DeviceListEntry* EntryOf(PLIST_ENTRY link) {
    return CONTAINING_RECORD(link, DeviceListEntry, Link);
}

// Under the list's lock.
DeviceListEntry* FindEntry(AudioDevice* device) {
    for (PLIST_ENTRY link = g_devices.Flink; link != &g_devices; link = link->Flink)
        if (EntryOf(link)->Device == device) return EntryOf(link);
    return nullptr;
}

// The lock of the path whose completions read the entries of `direction`: the input period for
// input entries, the output mix for output entries.
PKSPIN_LOCK PathLock(UsbAudioEngine* engine, ULONG direction) {
    return direction == Direction::Input ? &engine->InputLock : &engine->OutputLock;
}

// Empties the entries of the engine whose samples lie in [begin, end), or every ASIO entry
// when `asioOnly` is set (begin and end unused); each direction under its path lock.
void ClearEntries(UsbAudioEngine* engine, PUCHAR begin, PUCHAR end, bool asioOnly) {
    if (!engine) return;
    for (ULONG direction = 0; direction < EngineDirections; ++direction) {
        KIRQL irql;
        KeAcquireSpinLock(PathLock(engine, direction), &irql);
        for (ULONG client = 0; client < AudioClientCount; ++client) {
            if (asioOnly && client != AudioClient::ASIO) continue;
            for (ULONG channel = 0; channel < 2; ++channel)
                for (ULONG half = 0; half < 2; ++half) {
                    const ChannelTableEntry& entry =
                        engine->ChannelTable[ChannelTableIndex(client, direction, channel, half)];
                    const auto* samples = reinterpret_cast<const UCHAR*>(entry.Samples);
                    if (!samples) continue;
                    if (!asioOnly && (samples < begin || samples >= end)) continue;
                    SetChannelTableEntry(engine, client, direction, channel, half, nullptr,
                                         entry.Stride, nullptr);
                }
        }
        KeReleaseSpinLock(PathLock(engine, direction), irql);
    }
}

}  // namespace

NTSTATUS DeviceListAdd(AudioDevice* device) {
    PAGED_CODE();
    auto* entry = static_cast<DeviceListEntry*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(DeviceListEntry), DeviceListTag));
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(entry, sizeof(*entry));
    entry->Device = device;
    KeInitializeEvent(&entry->NoUsers, NotificationEvent, TRUE);
    ListLock lock;
    InsertTailList(&g_devices, &entry->Link);
    return STATUS_SUCCESS;
}

VOID DeviceListRemove(AudioDevice* device) {
    PAGED_CODE();
    DeviceListEntry* entry;
    {
        ListLock lock;
        entry = FindEntry(device);
        if (!entry) return;
        entry->Removing = 1;
    }
    KeWaitForSingleObject(&entry->NoUsers, Executive, KernelMode, FALSE, nullptr);
    {
        ListLock lock;
        RemoveEntryList(&entry->Link);
        // No request uses the device any more, so no entry can be stored after this; and no
        // block removal reaches it from now on, so none may be left pointing into a block.
        ClearEntries(device->Engine, nullptr, nullptr, true);
    }
    ExFreePoolWithTag(entry, DeviceListTag);
}

VOID DeviceListForgetBlockEntries(PUCHAR begin, PUCHAR end) {
    ListLock lock;
    for (PLIST_ENTRY link = g_devices.Flink; link != &g_devices; link = link->Flink)
        ClearEntries(EntryOf(link)->Device->Engine, begin, end, false);
}

VOID DeviceListUnmapProcessViews(PEPROCESS process) {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&g_listLock, &irql);
    PLIST_ENTRY link = g_devices.Flink;
    while (link != &g_devices) {
        DeviceListEntry* entry = EntryOf(link);
        if (entry->Removing) {
            // Its release unmaps every view of the device.
            link = link->Flink;
            continue;
        }
        if (entry->Users++ == 0) KeClearEvent(&entry->NoUsers);
        KeReleaseSpinLock(&g_listLock, irql);
        UnmapProcessStatusViews(entry->Device, process);
        KeAcquireSpinLock(&g_listLock, &irql);
        // Still linked: the removal waits for the users before it unlinks.
        link = link->Flink;
        if (--entry->Users == 0) KeSetEvent(&entry->NoUsers, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&g_listLock, irql);
}

ULONG DeviceListCount() {
    ListLock lock;
    ULONG count = 0;
    for (PLIST_ENTRY link = g_devices.Flink; link != &g_devices; link = link->Flink) ++count;
    return count;
}
