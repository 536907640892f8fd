// Subdevices registered under a name, the physical connections between them, the machine's
// view of both, and the requests the port builds for a filter (properties, intersections).
#include <cstring>
#include <map>
#include <mutex>

#include <host_mutex.h>
#include "automation_requests.h"
#include "ks_internal.h"
#include "verifier.h"

namespace sim::ks {
namespace internal {
namespace {

struct Registered {
    PDEVICE_OBJECT fdo;
    std::wstring name;
    ISubdevice* subdevice;  // one reference held
    FilterView view;
};
struct Connection {
    PDEVICE_OBJECT fdo;
    PhysicalConnectionView view;
};
struct FaultCount {
    NTSTATUS status;
    ULONG count;
    ULONG after;  // calls that succeed first
};

sim::HostMutex g_lock;
std::vector<Registered> g_subdevices;
std::vector<Connection> g_connections;
std::map<Fault, FaultCount> g_faults;
std::map<Fault, ULONG> g_attempts;
bool g_withoutEvents;

FilterView Snapshot(PDEVICE_OBJECT fdo, const std::wstring& name, const PCFILTER_DESCRIPTOR* d) {
    FilterView view{name, fdo, {}, {}, {}, {}};
    for (ULONG i = 0; i < d->PinCount; ++i) {
        auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Pins) + i * d->PinSize);
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        PinView p{pin->MaxGlobalInstanceCount, pin->MaxFilterInstanceCount, pin->MinFilterInstanceCount,
                  ks.DataFlow, ks.Communication, ks.Category ? *ks.Category : GUID_NULL,
                  ks.Name ? *ks.Name : GUID_NULL, {}};
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            auto* bytes = reinterpret_cast<const BYTE*>(ks.DataRanges[r]);
            p.dataRanges.emplace_back(bytes, bytes + ks.DataRanges[r]->FormatSize);
        }
        view.pins.push_back(std::move(p));
    }
    for (ULONG i = 0; i < d->NodeCount; ++i) {
        auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Nodes) + i * d->NodeSize);
        view.nodes.push_back({node->Type ? *node->Type : GUID_NULL, node->Name ? *node->Name : GUID_NULL,
                              node->AutomationTable ? node->AutomationTable->PropertyCount : 0});
    }
    view.connections.assign(d->Connections, d->Connections + d->ConnectionCount);
    view.categories.assign(d->Categories, d->Categories + d->CategoryCount);
    return view;
}

ISubdevice* SubdeviceOf(PUNKNOWN unknown) {
    PVOID found = nullptr;
    if (!unknown || !NT_SUCCESS(unknown->QueryInterface(IID_ISubdeviceInternal, &found))) return nullptr;
    return static_cast<ISubdevice*>(found);
}

// The registered filter of that name with a reference added, or null.
ISubdevice* FindFilter(const std::wstring& name) {
    std::lock_guard guard(g_lock);
    for (auto& r : g_subdevices)
        if (r.name == name) {
            r.subdevice->AddRef();
            return r.subdevice;
        }
    return nullptr;
}

bool Matches(const GUID& client, const GUID& mine) {
    return client == GUID_NULL || mine == GUID_NULL || client == mine;
}

// The port's own answer for two audio ranges with the WAVEFORMATEX specifier, or a copy of its
// range for anything else.
NTSTATUS DefaultIntersection(PKSDATARANGE client, PKSDATARANGE mine, ULONG length, PVOID result, PULONG returned) {
    bool wave = mine->Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    ULONG size = wave ? ULONG(sizeof(KSDATAFORMAT_WAVEFORMATEX)) : mine->FormatSize;
    if (wave) {
        if (client->FormatSize < sizeof(KSDATARANGE_AUDIO) || mine->FormatSize < sizeof(KSDATARANGE_AUDIO))
            return STATUS_NO_MATCH;
        auto* c = reinterpret_cast<PKSDATARANGE_AUDIO>(client);
        auto* m = reinterpret_cast<PKSDATARANGE_AUDIO>(mine);
        if (c->MaximumBitsPerSample < m->MinimumBitsPerSample || m->MaximumBitsPerSample < c->MinimumBitsPerSample ||
            c->MaximumSampleFrequency < m->MinimumSampleFrequency || m->MaximumSampleFrequency < c->MinimumSampleFrequency)
            return STATUS_NO_MATCH;
    }
    *returned = size;
    if (length == 0) return STATUS_BUFFER_OVERFLOW;
    if (length < size) return STATUS_BUFFER_TOO_SMALL;
    if (!wave) {
        std::memcpy(result, mine, size);
        return STATUS_SUCCESS;
    }
    auto* c = reinterpret_cast<PKSDATARANGE_AUDIO>(client);
    auto* m = reinterpret_cast<PKSDATARANGE_AUDIO>(mine);
    auto* format = static_cast<PKSDATAFORMAT_WAVEFORMATEX>(result);
    std::memset(format, 0, size);
    format->DataFormat = *mine;
    format->DataFormat.FormatSize = size;
    WAVEFORMATEX& wave_ = format->WaveFormatEx;
    wave_.wFormatTag = WAVE_FORMAT_PCM;
    wave_.nChannels = WORD(c->MaximumChannels < m->MaximumChannels ? c->MaximumChannels : m->MaximumChannels);
    wave_.wBitsPerSample = WORD(c->MaximumBitsPerSample < m->MaximumBitsPerSample ? c->MaximumBitsPerSample : m->MaximumBitsPerSample);
    wave_.nSamplesPerSec = c->MaximumSampleFrequency < m->MaximumSampleFrequency ? c->MaximumSampleFrequency : m->MaximumSampleFrequency;
    wave_.nBlockAlign = WORD(wave_.nChannels * wave_.wBitsPerSample / 8);
    wave_.nAvgBytesPerSec = wave_.nSamplesPerSec * wave_.nBlockAlign;
    format->DataFormat.SampleSize = wave_.nBlockAlign;
    return STATUS_SUCCESS;
}

}  // namespace

ISubdevice* FindSubdevice(const std::wstring& name) { return FindFilter(name); }

bool TakeFault(Fault fault, NTSTATUS* status) {
    std::lock_guard guard(g_lock);
    ++g_attempts[fault];
    auto it = g_faults.find(fault);
    if (it == g_faults.end() || it->second.count == 0) return false;
    if (it->second.after) {
        --it->second.after;
        return false;
    }
    *status = it->second.status;
    --it->second.count;
    return true;
}

bool PortsWithoutEvents() {
    std::lock_guard guard(g_lock);
    return g_withoutEvents;
}

void UnregisterAll(PDEVICE_OBJECT fdo) {
    std::vector<ISubdevice*> released;
    {
        std::lock_guard guard(g_lock);
        std::erase_if(g_connections, [fdo](const Connection& c) { return c.fdo == fdo; });
        for (auto it = g_subdevices.begin(); it != g_subdevices.end();) {
            if (it->fdo != fdo) {
                ++it;
                continue;
            }
            released.push_back(it->subdevice);
            it = g_subdevices.erase(it);
        }
    }
    for (ISubdevice* subdevice : released) {
        subdevice->SetRegistered(false);
        subdevice->ReleaseChildren();
        subdevice->Release();
    }
}

void NotifyPower(PDEVICE_OBJECT fdo, POWER_STATE state) {
    std::vector<PPOWERNOTIFY> targets;
    {
        std::lock_guard guard(g_lock);
        for (auto& r : g_subdevices)
            if (r.fdo == fdo && r.subdevice->PowerNotify()) {
                r.subdevice->PowerNotify()->AddRef();
                targets.push_back(r.subdevice->PowerNotify());
            }
    }
    for (PPOWERNOTIFY target : targets) {
        target->PowerChangeNotify(state);
        target->Release();
    }
}

}  // namespace internal

using namespace internal;

std::vector<FilterView> Filters() {
    std::lock_guard guard(g_lock);
    std::vector<FilterView> views;
    for (auto& r : g_subdevices) views.push_back(r.view);
    return views;
}

std::vector<PhysicalConnectionView> PhysicalConnections() {
    std::lock_guard guard(g_lock);
    std::vector<PhysicalConnectionView> views;
    for (auto& c : g_connections) views.push_back(c.view);
    return views;
}

PUNKNOWN FilterMiniport(const std::wstring& filter) {
    ISubdevice* subdevice = FindFilter(filter);
    if (!subdevice) return nullptr;
    PUNKNOWN miniport = subdevice->Miniport();
    if (miniport) miniport->AddRef();
    subdevice->Release();
    return miniport;
}

void InjectFault(Fault fault, NTSTATUS status, ULONG count, ULONG after) {
    std::lock_guard guard(g_lock);
    g_faults[fault] = {status, count, after};
}

ULONG Attempts(Fault fault) {
    std::lock_guard guard(g_lock);
    auto it = g_attempts.find(fault);
    return it == g_attempts.end() ? 0 : it->second;
}

void SetPortsWithoutEvents(bool without) {
    std::lock_guard guard(g_lock);
    g_withoutEvents = without;
}

void ResetFaults() {
    std::lock_guard guard(g_lock);
    g_faults.clear();
    g_attempts.clear();
    g_withoutEvents = false;
}

NTSTATUS PropertyRequest(const std::wstring& filter, PVOID input, ULONG inputLength, PVOID value, ULONG valueLength,
                         PULONG returned) {
    *returned = 0;
    if (inputLength < sizeof(KSPROPERTY)) return STATUS_INVALID_BUFFER_SIZE;
    ISubdevice* subdevice = FindFilter(filter);
    if (!subdevice) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = PropertyRequest(*subdevice->Descriptor(), {subdevice->Miniport(), nullptr}, input, inputLength,
                                      value, valueLength, returned);
    subdevice->Release();
    return status;
}

NTSTATUS DataIntersection(const std::wstring& filter, ULONG pin, PKSDATARANGE clientRange, PVOID result,
                          ULONG resultLength, PULONG returned) {
    *returned = 0;
    ISubdevice* subdevice = FindFilter(filter);
    if (!subdevice) return STATUS_OBJECT_NAME_NOT_FOUND;
    const PCFILTER_DESCRIPTOR* d = subdevice->Descriptor();
    NTSTATUS status = STATUS_NO_MATCH;
    if (pin >= d->PinCount) status = STATUS_INVALID_PARAMETER;
    else if (clientRange->FormatSize < sizeof(KSDATARANGE)) status = STATUS_INVALID_BUFFER_SIZE;
    else {
        auto* p = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const BYTE*>(d->Pins) + pin * d->PinSize);
        for (ULONG r = 0; r < p->KsPinDescriptor.DataRangesCount && status == STATUS_NO_MATCH; ++r) {
            PKSDATARANGE mine = p->KsPinDescriptor.DataRanges[r];
            if (!Matches(clientRange->MajorFormat, mine->MajorFormat) || !Matches(clientRange->SubFormat, mine->SubFormat) ||
                !Matches(clientRange->Specifier, mine->Specifier))
                continue;
            ULONG length = 0;
            status = subdevice->Miniport()->DataRangeIntersection(pin, clientRange, mine, resultLength, result, &length);
            if (status == STATUS_NOT_IMPLEMENTED) status = DefaultIntersection(clientRange, mine, resultLength, result, &length);
            if (status == STATUS_SUCCESS && length > resultLength)
                VerifierFail("PC_INTERSECTION_OVERRUN", "a miniport's intersection answered more bytes than the buffer holds");
            if (status != STATUS_NO_MATCH) *returned = length;
        }
    }
    subdevice->Release();
    return status;
}

}  // namespace sim::ks

using namespace sim::ks;
using namespace sim::ks::internal;

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice");
    if (!IsAdapterDevice(DeviceObject))
        sim::VerifierFail("PC_NOT_ADAPTER_DEVICE", "PcRegisterSubdevice on a device that PcAddAdapterDevice did not make");
    if (!Name || !Name[0] || !Unknown) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (TakeFault(Fault::RegisterSubdevice, &status)) return status;
    ISubdevice* subdevice = SubdeviceOf(Unknown);
    if (!subdevice) return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* d = subdevice->Descriptor();
    if (!d) {
        subdevice->Release();
        return STATUS_INVALID_DEVICE_REQUEST;  // the port was never initialised
    }
    std::lock_guard guard(g_lock);
    ULONG mine = 0;
    for (auto& r : g_subdevices) {
        if (r.fdo != DeviceObject) continue;
        ++mine;
        if (r.name == Name) status = STATUS_OBJECT_NAME_COLLISION;
    }
    if (status != STATUS_OBJECT_NAME_COLLISION && mine >= MaxObjectsOf(DeviceObject)) status = STATUS_INSUFFICIENT_RESOURCES;
    if (status == STATUS_OBJECT_NAME_COLLISION || status == STATUS_INSUFFICIENT_RESOURCES) {
        subdevice->Release();
        return status;
    }
    subdevice->SetRegistered(true);
    g_subdevices.push_back({DeviceObject, Name, subdevice, Snapshot(DeviceObject, Name, d)});
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "PcRegisterPhysicalConnection");
    if (!IsAdapterDevice(DeviceObject))
        sim::VerifierFail("PC_NOT_ADAPTER_DEVICE", "PcRegisterPhysicalConnection on a device that PcAddAdapterDevice did not make");
    NTSTATUS status;
    if (TakeFault(Fault::PhysicalConnection, &status)) return status;
    ISubdevice* from = SubdeviceOf(FromUnknown);
    ISubdevice* to = SubdeviceOf(ToUnknown);
    status = STATUS_INVALID_PARAMETER;
    {
        std::lock_guard guard(g_lock);
        const Registered* fromEntry = nullptr;
        const Registered* toEntry = nullptr;
        for (auto& r : g_subdevices) {
            if (r.fdo != DeviceObject) continue;
            if (r.subdevice == from) fromEntry = &r;
            if (r.subdevice == to) toEntry = &r;
        }
        if (fromEntry && toEntry && FromPin < fromEntry->view.pins.size() && ToPin < toEntry->view.pins.size()) {
            g_connections.push_back({DeviceObject, {fromEntry->name, FromPin, toEntry->name, ToPin}});
            status = STATUS_SUCCESS;
        }
    }
    if (from) from->Release();
    if (to) to->Release();
    return status;
}
