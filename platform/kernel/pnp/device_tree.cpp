// The Plug and Play manager's device tree: building a stack on a PDO, starting it, asking for
// its children, and the orderly and surprise sequences over a device and its children, in the
// platform's order (queries and stops and removals children first, starts parents first).
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include "host_mutex.h"
#include "io/io_internal.h"
#include "pnp/pnp_internal.h"
#include "verifier.h"

namespace sim::pnp::detail {
namespace {

struct Node {
    PDEVICE_OBJECT pdo;
    Node* parent;
    bool machineBus;  // the machine's PDO, deleted with its node; a child's PDO is referenced
    io::DeviceNodeInfo info;
    bool creatorKeepsPdo = false;  // a machine's PDO that its creator deletes (a host controller's)
    DeviceState state = DeviceState::Added;
    DeviceState beforeQuery = DeviceState::Added;
    bool hasStack = true;  // until its removal was sent
    std::vector<Node*> children;
    std::vector<PDRIVER_OBJECT> drivers;  // bottom first
    DEVICE_CAPABILITIES caps{};
};

sim::HostMutex g_mutex;  // the tables below; never held while a driver runs
std::map<PDEVICE_OBJECT, std::unique_ptr<Node>> g_nodes;
std::vector<Node*> g_roots;  // in plug order
std::vector<PDEVICE_OBJECT> g_invalidated;
std::vector<PDEVICE_OBJECT> g_beingRemoved;  // the stack a removal request is in
bool g_workerQueued;
SYSTEM_POWER_STATE g_systemState = PowerSystemWorking;

// One operation at a time: a synchronization event, signalled while the tree is free.
KEVENT g_operationLock;
PKTHREAD g_operationOwner;

Node* Find(PDEVICE_OBJECT pdo) {
    std::lock_guard lock(g_mutex);
    auto it = g_nodes.find(pdo);
    return it == g_nodes.end() ? nullptr : it->second.get();
}

Node* Require(PDEVICE_OBJECT pdo, const char* routine) {
    Node* node = Find(pdo);
    if (!node) sim::VerifierFail("PNP_UNKNOWN_DEVICE", std::string(routine) + " of a device the Plug and Play manager does not know");
    return node;
}

void PostOrder(Node* node, std::vector<Node*>* out) {
    for (Node* child : node->children) PostOrder(child, out);
    out->push_back(node);
}

void PreOrder(Node* node, std::vector<Node*>* out) {
    out->push_back(node);
    for (Node* child : node->children) PreOrder(child, out);
}

// Surprise removal goes to the stacks that hold the device's resources.
bool HasRun(DeviceState state) {
    return state == DeviceState::Started || state == DeviceState::QueryStopped ||
           state == DeviceState::QueryRemoved;
}

NTSTATUS Send(Node* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& fill = nullptr,
              ULONG_PTR* information = nullptr) {
    return SendPnpIrp(node->pdo, minor, fill, information);
}

void QueryCapabilities(Node* node) {
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = caps.UINumber = 0xFFFFFFFF;  // unknown unless the bus says
    NTSTATUS status = Send(node, IRP_MN_QUERY_CAPABILITIES,
                           [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
    if (NT_SUCCESS(status)) node->caps = caps;
}

// An id answer: a 16-bit string or multi-string in pool that the manager frees.
std::vector<std::wstring> QueryId(Node* node, BUS_QUERY_ID_TYPE type, bool multi) {
    ULONG_PTR information = 0;
    NTSTATUS status = Send(node, IRP_MN_QUERY_ID, [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; },
                           &information);
    std::vector<std::wstring> ids;
    if (!NT_SUCCESS(status) || !information) return ids;
    const auto* text = reinterpret_cast<const WCHAR16*>(information);
    while (*text) {
        std::wstring id;
        for (; *text; ++text) id += static_cast<wchar_t>(*text);
        ids.push_back(id);
        ++text;
        if (!multi) break;
    }
    ExFreePool(reinterpret_cast<PVOID>(information));
    return ids;
}

void ReleaseDrivers(Node* node) {
    for (auto it = node->drivers.rbegin(); it != node->drivers.rend(); ++it) ReleaseDriver(*it);
    node->drivers.clear();
}

// The removal request to the stack; its drivers are unloaded when it was their last device.
void TearDownStack(Node* node) {
    if (!node->hasStack) return;
    {
        std::lock_guard lock(g_mutex);
        for (PDEVICE_OBJECT d = node->pdo; d; d = d->AttachedDevice) g_beingRemoved.push_back(d);
    }
    Send(node, IRP_MN_REMOVE_DEVICE);
    {
        std::lock_guard lock(g_mutex);
        g_beingRemoved.clear();
    }
    node->hasStack = false;
    if (node->pdo->AttachedDevice)
        sim::VerifierFail("DEVICE_STACK_LEFT_AFTER_REMOVE",
                          io::detail::Describe(node->pdo->AttachedDevice) + " is still attached to " +
                              io::detail::Narrow(node->info.instancePath) + " after IRP_MN_REMOVE_DEVICE");
    ReleaseDrivers(node);
}

void DeleteNode(Node* node);

// Removal of a subtree whose stacks no longer hold resources: children first.
void RemoveSubtree(Node* top) {
    std::vector<Node*> nodes;
    PostOrder(top, &nodes);
    for (Node* node : nodes) {
        TearDownStack(node);
        DeleteNode(node);
    }
}

// A stack that failed is removed; children of an earlier start go before it, as at any removal.
void Fail(Node* node) {
    std::vector<Node*> children = node->children;
    for (Node* child : children) RemoveSubtree(child);
    TearDownStack(node);
    node->state = DeviceState::Failed;
}

// The drivers' add-device routines, bottom of the stack first.
bool BuildStack(Node* node) {
    std::vector<DriverChoice> choices = DriversFor(node->info.hardwareIds, node->info.compatibleIds);
    if (choices.empty()) {
        node->state = DeviceState::NoDriver;
        return false;
    }
    for (const DriverChoice& choice : choices) {
        PDRIVER_OBJECT driver = UseDriver(choice);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        if (driver && driver->DriverExtension->AddDevice)
            status = driver->DriverExtension->AddDevice(driver, node->pdo);
        if (NT_SUCCESS(status)) {
            node->drivers.push_back(driver);
            continue;
        }
        if (driver) ReleaseDriver(driver);
        if (choice.role == DriverRole::Function) {
            Fail(node);
            return false;
        }
    }
    node->state = DeviceState::Added;
    return true;
}

void Enumerate(Node* node);

NTSTATUS StartNode(Node* node) {
    NTSTATUS status = Send(node, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = nullptr;  // the device needs none
        s->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    if (!NT_SUCCESS(status)) {
        Fail(node);
        return status;
    }
    node->state = DeviceState::Started;
    QueryCapabilities(node);
    Enumerate(node);
    std::vector<Node*> children = node->children;
    for (Node* child : children)
        if (child->state == DeviceState::Stopped) StartNode(child);
    return STATUS_SUCCESS;
}

void DeleteNode(Node* node) {
    {
        std::lock_guard lock(g_mutex);
        auto& siblings = node->parent ? node->parent->children : g_roots;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    PDEVICE_OBJECT pdo = node->pdo;
    bool machineBus = node->machineBus;
    if (!node->creatorKeepsPdo && io::HasDeviceNode(pdo)) io::DeleteDeviceNode(pdo);
    if (!machineBus) ObDereferenceObject(pdo);  // the reference the bus relations handed over
    std::lock_guard lock(g_mutex);
    g_nodes.erase(pdo);
}

// Surprise removal to every stack that has run (children first), then removal.
void SurpriseRemoveSubtree(Node* top) {
    std::vector<Node*> nodes;
    PostOrder(top, &nodes);
    for (Node* node : nodes) {
        if (!node->hasStack || !HasRun(node->state)) continue;
        Send(node, IRP_MN_SURPRISE_REMOVAL);
        node->state = DeviceState::SurpriseRemoved;
    }
    RemoveSubtree(top);
}

// Sends `query` children first; on a refusal sends `cancel` to the refusing stack and every
// stack already queried, parents first, and restores their states.
NTSTATUS QueryAll(const std::vector<Node*>& nodes, UCHAR query, UCHAR cancel, DeviceState queried) {
    std::vector<Node*> done;
    for (Node* node : nodes) {
        NTSTATUS status = Send(node, query);
        if (NT_SUCCESS(status)) {
            node->beforeQuery = node->state;
            node->state = queried;
            done.push_back(node);
            continue;
        }
        Send(node, cancel);
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            Send(*it, cancel);
            (*it)->state = (*it)->beforeQuery;
        }
        return status;
    }
    return STATUS_SUCCESS;
}

Node* NewNode(PDEVICE_OBJECT pdo, Node* parent, bool machineBus, io::DeviceNodeInfo info) {
    auto owned = std::make_unique<Node>(Node{pdo, parent, machineBus, std::move(info)});
    Node* node = owned.get();
    std::lock_guard lock(g_mutex);
    g_nodes[pdo] = std::move(owned);
    (parent ? parent->children : g_roots).push_back(node);
    return node;
}

// A child the bus reported: its ids make its device node; then its own stack.
void BuildChild(Node* node) {
    auto deviceId = QueryId(node, BusQueryDeviceID, false);
    node->info.hardwareIds = QueryId(node, BusQueryHardwareIDs, true);
    node->info.compatibleIds = QueryId(node, BusQueryCompatibleIDs, true);
    auto instanceId = QueryId(node, BusQueryInstanceID, false);
    if (deviceId.empty()) {
        node->state = DeviceState::Failed;  // a device without an id cannot be installed
        return;
    }
    node->info.instancePath = deviceId[0] + L"\\" + (instanceId.empty() ? L"0" : instanceId[0]);
    if (!NT_SUCCESS(io::AttachDeviceNode(node->pdo, node->info))) {
        node->state = DeviceState::Failed;
        return;
    }
    QueryCapabilities(node);
    if (BuildStack(node)) StartNode(node);
}

// The bus relations of a started stack: vanished children go, new ones are built and started.
// A stack that does not answer keeps the children it had.
void Enumerate(Node* node) {
    if (node->state != DeviceState::Started || !node->hasStack) return;
    ULONG_PTR information = 0;
    NTSTATUS status = Send(node, IRP_MN_QUERY_DEVICE_RELATIONS,
                           [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; },
                           &information);
    if (!NT_SUCCESS(status)) return;
    std::vector<PDEVICE_OBJECT> reported;
    if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information)) {
        reported.assign(relations->Objects, relations->Objects + relations->Count);
        ExFreePool(relations);
    }
    std::vector<Node*> vanished;
    for (Node* child : node->children)
        if (std::find(reported.begin(), reported.end(), child->pdo) == reported.end()) vanished.push_back(child);
    for (Node* child : vanished) SurpriseRemoveSubtree(child);

    std::vector<Node*> added;
    for (PDEVICE_OBJECT pdo : reported) {
        Node* known = Find(pdo);
        if (known) {
            ObDereferenceObject(pdo);  // the node holds its reference already
            continue;
        }
        added.push_back(NewNode(pdo, node, false, {}));
    }
    for (Node* child : added) BuildChild(child);
}

void Drain() {
    for (;;) {
        PDEVICE_OBJECT pdo;
        {
            std::lock_guard lock(g_mutex);
            if (g_invalidated.empty()) return;
            pdo = g_invalidated.front();
            g_invalidated.erase(g_invalidated.begin());
        }
        if (Node* node = Find(pdo)) Enumerate(node);
    }
}

NTSTATUS OrderlyRemove(Node* top) {
    std::vector<Node*> nodes, withStacks;
    PostOrder(top, &nodes);
    for (Node* node : nodes)
        if (node->hasStack) withStacks.push_back(node);
    NTSTATUS status = QueryAll(withStacks, IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE,
                               DeviceState::QueryRemoved);
    if (!NT_SUCCESS(status)) return status;
    RemoveSubtree(top);
    return STATUS_SUCCESS;
}

// Starts the stopped stacks of the subtree, parents first.
NTSTATUS Restart(Node* node) {
    if (node->state == DeviceState::Stopped) return StartNode(node);
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<Node*> children = node->children;
    for (Node* child : children) {
        NTSTATUS childStatus = Restart(child);
        if (!NT_SUCCESS(childStatus)) status = childStatus;
    }
    return status;
}

std::vector<Node*> Running(bool childrenFirst) {
    std::vector<Node*> all, running;
    std::vector<Node*> roots;
    {
        std::lock_guard lock(g_mutex);
        roots = g_roots;
    }
    for (Node* root : roots) childrenFirst ? PostOrder(root, &all) : PreOrder(root, &all);
    for (Node* node : all)
        if (node->hasStack && node->state == DeviceState::Started) running.push_back(node);
    return running;
}

NTSTATUS SystemIrp(Node* node, UCHAR minor, SYSTEM_POWER_STATE state) {
    POWER_STATE power;
    power.SystemState = state;
    return SendPowerIrp(node->pdo, minor, SystemPowerState, power);
}

}  // namespace

Operation::Operation() {
    sim::RequireIrqlAtMost(PASSIVE_LEVEL, "the Plug and Play manager");
    if (g_operationOwner && g_operationOwner == KeGetCurrentThread())
        sim::VerifierFail("PNP_OPERATION_REENTERED",
                          "a Plug and Play operation started from inside another on the same thread");
    KeWaitForSingleObject(&g_operationLock, Executive, KernelMode, FALSE, nullptr);
    g_operationOwner = KeGetCurrentThread();
}

Operation::~Operation() {
    // What drivers invalidated meanwhile; not while a trapped violation unwinds the operation.
    if (!std::uncaught_exceptions()) Drain();
    g_operationOwner = nullptr;
    KeSetEvent(&g_operationLock, IO_NO_INCREMENT, FALSE);
}

void ResetTree() {
    KeInitializeEvent(&g_operationLock, SynchronizationEvent, TRUE);
    g_operationOwner = nullptr;
    std::lock_guard lock(g_mutex);
    g_nodes.clear();
    g_roots.clear();
    g_invalidated.clear();
    g_workerQueued = false;
    g_systemState = PowerSystemWorking;
}

void StopTree() {
    std::lock_guard lock(g_mutex);
    if (!g_nodes.empty())
        sim::VerifierFail("PNP_DEVICES_LEFT_AT_SHUTDOWN",
                          std::to_string(g_nodes.size()) + " device node(s) left when the machine stops");
}

}  // namespace sim::pnp::detail

namespace sim::pnp {

using namespace detail;

PDEVICE_OBJECT Plug(const io::DeviceNodeInfo& info) {
    Operation operation;
    PDEVICE_OBJECT pdo = io::CreatePdo(info);
    if (!pdo) return nullptr;
    Node* node = NewNode(pdo, nullptr, true, info);
    QueryCapabilities(node);  // the bus's answer, before any driver is loaded
    if (BuildStack(node)) StartNode(node);
    return pdo;
}

void PlugPdo(PDEVICE_OBJECT pdo) {
    Operation operation;
    if (Find(pdo)) sim::VerifierFail("PNP_DEVICE_PLUGGED_TWICE", io::detail::Describe(pdo) + " is plugged already");
    if (!io::HasDeviceNode(pdo))
        sim::VerifierFail("PNP_PDO_WITHOUT_NODE", io::detail::Describe(pdo) + " has no device node to enumerate");
    Node* node = NewNode(pdo, nullptr, true, io::DeviceNodeInfoOf(pdo));
    node->creatorKeepsPdo = true;
    QueryCapabilities(node);
    if (BuildStack(node)) StartNode(node);
}

void Unplug(PDEVICE_OBJECT pdo) {
    Operation operation;
    SurpriseRemoveSubtree(Require(pdo, "Unplug"));
}

NTSTATUS StopDevice(PDEVICE_OBJECT pdo, bool restart) {
    Operation operation;
    Node* top = Require(pdo, "StopDevice");
    if (top->state != DeviceState::Started) return STATUS_INVALID_DEVICE_STATE;
    std::vector<Node*> nodes, started;
    PostOrder(top, &nodes);
    for (Node* node : nodes)
        if (node->hasStack && node->state == DeviceState::Started) started.push_back(node);
    NTSTATUS status = QueryAll(started, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                               DeviceState::QueryStopped);
    if (!NT_SUCCESS(status)) return status;
    for (Node* node : started) {
        Send(node, IRP_MN_STOP_DEVICE);
        node->state = DeviceState::Stopped;
    }
    return restart ? Restart(top) : STATUS_SUCCESS;
}

NTSTATUS StartDevice(PDEVICE_OBJECT pdo) {
    Operation operation;
    return Restart(Require(pdo, "StartDevice"));
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo) {
    Operation operation;
    return OrderlyRemove(Require(pdo, "RemoveDevice"));
}

void RemoveAllDevices() {
    Operation operation;
    for (;;) {
        Node* last;
        {
            std::lock_guard lock(g_mutex);
            if (g_roots.empty()) return;
            last = g_roots.back();
        }
        if (!NT_SUCCESS(OrderlyRemove(last))) SurpriseRemoveSubtree(last);
    }
}

void ProcessPendingWork() {
    {
        std::lock_guard lock(g_mutex);
        g_workerQueued = false;
    }
    Operation operation;  // drains at its end
}

NTSTATUS SleepSystem() {
    Operation operation;
    if (g_systemState != PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
    std::vector<Node*> nodes = Running(true);
    SetSystemAction(PowerActionSleep);
    std::vector<Node*> queried;
    for (Node* node : nodes) {
        NTSTATUS status = SystemIrp(node, IRP_MN_QUERY_POWER, PowerSystemSleeping3);
        queried.push_back(node);
        if (NT_SUCCESS(status)) continue;
        // The system stays up: the stacks already asked hear that it does.
        SetSystemAction(PowerActionNone);
        for (auto it = queried.rbegin(); it != queried.rend(); ++it)
            SystemIrp(*it, IRP_MN_SET_POWER, PowerSystemWorking);
        return status;
    }
    for (Node* node : nodes) SystemIrp(node, IRP_MN_SET_POWER, PowerSystemSleeping3);
    g_systemState = PowerSystemSleeping3;
    return STATUS_SUCCESS;
}

NTSTATUS WakeSystem() {
    Operation operation;
    if (g_systemState == PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
    SetSystemAction(PowerActionNone);
    for (Node* node : Running(false)) SystemIrp(node, IRP_MN_SET_POWER, PowerSystemWorking);
    g_systemState = PowerSystemWorking;
    return STATUS_SUCCESS;
}

SYSTEM_POWER_STATE SystemState() { return g_systemState; }

bool RemovalInProgress(PDEVICE_OBJECT device) {
    std::lock_guard lock(g_mutex);
    return std::find(g_beingRemoved.begin(), g_beingRemoved.end(), device) != g_beingRemoved.end();
}

bool IsDevice(PDEVICE_OBJECT pdo) { return Find(pdo) != nullptr; }

DeviceState StateOf(PDEVICE_OBJECT pdo) { return Require(pdo, "StateOf")->state; }

std::vector<PDEVICE_OBJECT> ChildrenOf(PDEVICE_OBJECT pdo) {
    Node* node = Require(pdo, "ChildrenOf");
    std::lock_guard lock(g_mutex);
    std::vector<PDEVICE_OBJECT> children;
    for (Node* child : node->children) children.push_back(child->pdo);
    return children;
}

DEVICE_CAPABILITIES CapabilitiesOf(PDEVICE_OBJECT pdo) { return Require(pdo, "CapabilitiesOf")->caps; }

io::DeviceNodeInfo NodeInfoOf(PDEVICE_OBJECT pdo) { return Require(pdo, "NodeInfoOf")->info; }

void Start() {
    ResetDriverTable();
    ResetPower();
    ResetTree();
}

void Stop() {
    RemoveAllDevices();
    WaitForWorkers();
    StopTree();
    ResetDriverTable();
}

}  // namespace sim::pnp

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type) {
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "IoInvalidateDeviceRelations");
    using namespace sim::pnp::detail;
    if (!Find(DeviceObject))
        sim::VerifierFail("INVALIDATE_OF_NON_PDO",
                          "IoInvalidateDeviceRelations of " + sim::io::detail::Describe(DeviceObject) +
                              ", which is no PDO the Plug and Play manager enumerated");
    if (Type != BusRelations) return;  // the only relations the manager acts on
    bool startWorker;
    {
        std::lock_guard lock(g_mutex);
        if (std::find(g_invalidated.begin(), g_invalidated.end(), DeviceObject) == g_invalidated.end())
            g_invalidated.push_back(DeviceObject);
        startWorker = !g_workerQueued;
        g_workerQueued = true;
    }
    if (startWorker) DeferToPassive("pnp worker", [] { sim::pnp::ProcessPendingWork(); });
}
