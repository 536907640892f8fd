// Device nodes: what the Plug and Play manager knows of each PDO (its ids and instance path)
// and the registry keys it keeps for the device instance and its driver.
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>

#include "host_mutex.h"
#include "io/io_internal.h"
#include "io/io_manager.h"
#include "pnp/pnp_internal.h"
#include "registry/registry.h"
#include "verifier.h"

namespace sim::io::detail {
namespace {

const std::wstring kControlSet = L"\\Registry\\Machine\\System\\CurrentControlSet\\";
const std::wstring kHardwareProfile =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Hardware Profiles\\Current\\System\\CurrentControlSet\\";
const std::wstring kDriverValue = L"Driver";  // in the instance key: "{class}\\NNNN"
const wchar_t kBusDriverName[] = L"\\Driver\\MachineBus";
constexpr ULONG kMaxDriverKeys = 10000;  // NNNN has four digits

struct DeviceNode {
    DeviceNodeInfo info;
    PDEVICE_OBJECT pdo;
    bool busPdo;              // created by CreatePdo: the node owns it
    std::wstring driverKey;   // "{class}\\NNNN"
};

sim::HostMutex g_mutex;
std::map<PDEVICE_OBJECT, std::unique_ptr<DeviceNode>> g_nodes;
PDRIVER_OBJECT g_busDriver;

DeviceNode* NodeOf(PDEVICE_OBJECT device) {
    return device ? static_cast<DeviceNode*>(device->DeviceObjectExtension->DeviceNode) : nullptr;
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

NTSTATUS EnsureKey(const std::wstring& path) {
    HANDLE key;
    NTSTATUS status = sim::reg::OpenKeyPath(path, true, KEY_ALL_ACCESS, &key);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// Registry strings are stored with 16-bit characters, as on the platform.
std::vector<uint8_t> RegistryString(const std::wstring& text) {
    std::vector<uint8_t> bytes;
    for (wchar_t c : text) {
        auto u = static_cast<char16_t>(c);
        bytes.push_back(static_cast<uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::wstring FromRegistryString(const std::vector<uint8_t>& bytes) {
    std::wstring text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        wchar_t c = static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8));
        if (!c) break;
        text += c;
    }
    return text;
}

// The driver key the instance had before (the registry remembers it across boots), or the
// first free one of its class.
std::wstring ChooseDriverKey(const DeviceNodeInfo& info) {
    std::wstring instanceKey = kControlSet + L"Enum\\" + info.instancePath;
    ULONG type = 0;
    std::vector<uint8_t> data;
    if (sim::reg::ReadValue(instanceKey, kDriverValue, &type, &data) && type == REG_SZ) {
        std::wstring known = FromRegistryString(data);
        if (!known.empty()) return known;
    }
    std::wstring classKey = sim::io::GuidString(info.classGuid);
    for (ULONG index = 0; index < kMaxDriverKeys; ++index) {
        wchar_t digits[8];
        std::swprintf(digits, 8, L"%04u", unsigned(index));
        std::wstring candidate = classKey + L"\\" + digits;
        if (!sim::reg::KeyExists(kControlSet + L"Control\\Class\\" + candidate)) return candidate;
    }
    return {};
}

NTSTATUS CreateKeys(DeviceNode* node) {
    node->driverKey = ChooseDriverKey(node->info);
    if (node->driverKey.empty()) return STATUS_INSUFFICIENT_RESOURCES;
    std::wstring instanceKey = kControlSet + L"Enum\\" + node->info.instancePath;
    NTSTATUS status = EnsureKey(instanceKey + L"\\Device Parameters");
    if (NT_SUCCESS(status)) status = EnsureKey(kControlSet + L"Control\\Class\\" + node->driverKey);
    if (NT_SUCCESS(status))
        sim::reg::WriteValue(instanceKey, kDriverValue, REG_SZ, RegistryString(node->driverKey));
    return status;
}

NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    DeviceNode* node = NodeOf(pdo);
    if (node && node->info.dispatch) return node->info.dispatch(pdo, irp);
    return sim::io::DefaultPdoDispatch(pdo, irp);
}

PDRIVER_OBJECT BusDriver() {
    if (!g_busDriver) {
        g_busDriver = CreateDriverObject(kBusDriverName);
        if (!g_busDriver) return nullptr;
        for (auto& entry : g_busDriver->MajorFunction) entry = BusDispatch;
    }
    return g_busDriver;
}

std::unique_ptr<DeviceNode> Unlink(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(pdo);
    if (it == g_nodes.end()) return nullptr;
    auto node = std::move(it->second);
    g_nodes.erase(it);
    pdo->DeviceObjectExtension->DeviceNode = nullptr;
    return node;
}

}  // namespace

bool IsPdo(PDEVICE_OBJECT device) { return NodeOf(device) != nullptr; }

void OnDeviceDeleted(PDEVICE_OBJECT device) {
    sim::pnp::OnDeviceDeleted(device);
    if (!IsPdo(device)) return;
    ForgetInterfacesOf(device);
    Unlink(device);
}

void StopDeviceNodes() {
    for (;;) {
        PDEVICE_OBJECT pdo;
        {
            std::lock_guard lock(g_mutex);
            if (g_nodes.empty()) break;
            pdo = g_nodes.begin()->first;
        }
        if (pdo->AttachedDevice)
            sim::VerifierFail("DEVICE_STACK_LEFT_AT_SHUTDOWN",
                              Narrow(InstancePath(pdo)) + " still has " + Describe(pdo->AttachedDevice) +
                                  " attached when the machine stops");
        sim::io::DeleteDeviceNode(pdo);
    }
    g_busDriver = nullptr;  // freed with the other drivers
}

}  // namespace sim::io::detail

namespace sim::io {

using namespace detail;

NTSTATUS AttachDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "AttachDeviceNode");
    if (IsPdo(pdo)) sim::VerifierFail("DEVICE_NODE_EXISTS", Describe(pdo) + " already has a device node");
    {
        std::lock_guard lock(g_mutex);
        for (auto& [other, node] : g_nodes)
            if (SameText(node->info.instancePath, info.instancePath)) return STATUS_OBJECT_NAME_COLLISION;
    }
    auto node = std::make_unique<DeviceNode>(DeviceNode{info, pdo, pdo->DriverObject == g_busDriver, {}});
    NTSTATUS status = CreateKeys(node.get());
    if (!NT_SUCCESS(status)) return status;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    std::lock_guard lock(g_mutex);
    pdo->DeviceObjectExtension->DeviceNode = node.get();
    g_nodes[pdo] = std::move(node);
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT CreatePdo(const DeviceNodeInfo& info) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "CreatePdo");
    PDRIVER_OBJECT bus = BusDriver();
    if (!bus) return nullptr;
    PDEVICE_OBJECT pdo;
    if (!NT_SUCCESS(IoCreateDevice(bus, 0, nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo)))
        return nullptr;
    if (!NT_SUCCESS(AttachDeviceNode(pdo, info))) {
        IoDeleteDevice(pdo);
        return nullptr;
    }
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

void DeleteDeviceNode(PDEVICE_OBJECT pdo) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "DeleteDeviceNode");
    if (!IsPdo(pdo)) sim::VerifierFail("NO_DEVICE_NODE", Describe(pdo) + " has no device node");
    ForgetInterfacesOf(pdo);
    std::unique_ptr<DeviceNode> node = Unlink(pdo);
    if (node->busPdo) IoDeleteDevice(pdo);
}

bool HasDeviceNode(PDEVICE_OBJECT pdo) { return IsPdo(pdo); }

DeviceNodeInfo DeviceNodeInfoOf(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(g_mutex);
    DeviceNode* node = NodeOf(pdo);
    return node ? node->info : DeviceNodeInfo{};
}

NTSTATUS DefaultPdoDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            status = STATUS_SUCCESS;
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            // A removable device that sleeps in D3 in every sleeping state.
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps && caps->Version >= 1 && caps->Size >= sizeof(DEVICE_CAPABILITIES)) {
                caps->Removable = 1;
                caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
                for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s)
                    caps->DeviceState[s] = PowerDeviceD3;
                status = STATUS_SUCCESS;
            }
            break;
        }
        default:
            break;
        }
        break;
    case IRP_MJ_POWER:
        PoStartNextPowerIrp(irp);
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        status = STATUS_SUCCESS;
        break;
    case IRP_MJ_SYSTEM_CONTROL:
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        irp->IoStatus.Information = 0;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

std::wstring InstancePath(PDEVICE_OBJECT pdo) {
    DeviceNode* node = NodeOf(pdo);
    return node ? node->info.instancePath : std::wstring();
}

std::wstring DeviceRegistryKeyPath(PDEVICE_OBJECT pdo, ULONG devInstKeyType) {
    DeviceNode* node = NodeOf(pdo);
    if (!node) return {};
    bool profile = devInstKeyType & PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    const std::wstring& root = profile ? kHardwareProfile : kControlSet;
    switch (devInstKeyType & ~ULONG(PLUGPLAY_REGKEY_CURRENT_HWPROFILE)) {
    case PLUGPLAY_REGKEY_DEVICE:
        // The profile's copy of the instance key has no Device Parameters below it.
        return root + L"Enum\\" + node->info.instancePath + (profile ? L"" : L"\\Device Parameters");
    case PLUGPLAY_REGKEY_DRIVER:
        return root + L"Control\\Class\\" + node->driverKey;
    default:
        return {};
    }
}

}  // namespace sim::io

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey) {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    if (!sim::io::detail::IsPdo(DeviceObject)) return STATUS_INVALID_DEVICE_REQUEST;
    std::wstring path = sim::io::DeviceRegistryKeyPath(DeviceObject, DevInstKeyType);
    if (path.empty()) return STATUS_INVALID_PARAMETER;
    return sim::reg::OpenKeyPath(path, true, DesiredAccess, DevInstRegKey);
}
