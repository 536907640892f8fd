// What the library's parts share: pool-backed objects, the port's private interface and the
// adapter's registry of subdevices.
#pragma once

#include <new>

#include <portcls.h>

#include "ks_sim.h"

namespace sim::ks::internal {

constexpr ULONG kLibraryTag = 'bLcP';  // "PcLb"

// Library objects live in nonpaged pool, so that what they leave shows in the pool counts.
struct PoolObject {
    static void* operator new(std::size_t bytes) noexcept { return ExAllocatePoolWithTag(NonPagedPool, bytes, kLibraryTag); }
    static void operator delete(void* block) noexcept { if (block) ExFreePoolWithTag(block, kLibraryTag); }
    virtual ~PoolObject() = default;
};

// Reference counting shared by the library's COM objects; the last release deletes.
class RefCounted : public PoolObject {
protected:
    ULONG AddRefImpl() { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG ReleaseImpl() {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) delete this;
        return ULONG(left);
    }
    LONG refs_ = 1;
};

// The private interface every port answers, found through QueryInterface.
inline constexpr GUID IID_ISubdeviceInternal = {0x6B5C21D0, 0x3A41, 0x4F0E, {0x9C, 0x11, 0x52, 0x4B, 0x5A, 0x7E, 0x01, 0x01}};
struct ISubdevice : IUnknown {
    virtual const PCFILTER_DESCRIPTOR* Descriptor() = 0;  // null before a successful Init
    virtual PMINIPORT Miniport() = 0;
    virtual PPOWERNOTIFY PowerNotify() = 0;
    // Drops the miniport and what came with it: breaks the miniport's reference back to us.
    virtual void ReleaseChildren() = 0;
    virtual void SetRegistered(bool registered) = 0;

protected:
    ~ISubdevice() = default;
};

bool TakeFault(Fault fault, NTSTATUS* status);
// The registered filter of that name with a reference added, or null.
ISubdevice* FindSubdevice(const std::wstring& name);
bool PortsWithoutEvents();
// A port's event list (automation_requests.cpp): what IPortEvents::AddEventToEventList adds,
// and what goes with the port.
void AddToEventList(PPORTEVENTS port, PKSEVENT_ENTRY entry);
void DropEventList(PPORTEVENTS port);

// The adapter side: every FDO made by PcAddAdapterDevice.
bool IsAdapterDevice(PDEVICE_OBJECT fdo);
void UnregisterAll(PDEVICE_OBJECT fdo);
void NotifyPower(PDEVICE_OBJECT fdo, POWER_STATE state);

ULONG MaxObjectsOf(PDEVICE_OBJECT fdo);

NTSTATUS NewResourceList(PRESOURCELIST* out, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
NTSTATUS NewMasterDmaChannel(PDMACHANNEL* out, PDEVICE_OBJECT fdo, DEVICE_DESCRIPTION* description);

}  // namespace sim::ks::internal
