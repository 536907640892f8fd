// Objects: a header in front of each body in nonpaged pool, reference counts and types. The
// live headers are also kept aside, so that a reference to a dead object is caught without
// touching freed memory.
#include <cstdio>
#include <map>
#include <memory>
#include <new>
#include <unordered_set>

#include "dispatcher/dispatcher_internal.h"
#include "objects/object_internal.h"
#include "verifier.h"

namespace {

constexpr ULONG kObjectTag = 'TjbO';  // shown as "ObjT"
constexpr SIZE_T kHeaderBytes = (sizeof(sim::ob::ObjectHeader) + 15) & ~SIZE_T(15);
constexpr ACCESS_MASK kProcessAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF;

POBJECT_TYPE g_eventType = nullptr;
POBJECT_TYPE g_threadType = nullptr;
POBJECT_TYPE g_processType = nullptr;
POBJECT_TYPE g_fileType = nullptr;

bool g_started = false;
std::vector<std::unique_ptr<_OBJECT_TYPE>> g_types;
std::unordered_set<sim::ob::ObjectHeader*> g_live;

sim::ob::ObjectHeader* HeaderOf(PVOID body) {
    // Integer arithmetic: `body` may be any pointer a driver passes, even one near zero.
    return reinterpret_cast<sim::ob::ObjectHeader*>(reinterpret_cast<uintptr_t>(body) -
                                                    kHeaderBytes);
}
PVOID BodyOf(sim::ob::ObjectHeader* header) {
    return reinterpret_cast<UCHAR*>(header) + kHeaderBytes;
}

std::string Address(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p", p);
    return buf;
}

void DeleteObject(sim::ob::ObjectHeader* header) {
    g_live.erase(header);
    PVOID body = BodyOf(header);
    if (header->type->info.deleteProcedure) header->type->info.deleteProcedure(body);
    header->~ObjectHeader();
    ExFreePoolWithTag(header, kObjectTag);
}

void ThreadDelete(PVOID body) {
    if (static_cast<PKTHREAD>(body)->Record)
        sim::VerifierFail("REFERENCE_BY_POINTER", "the last reference to a running thread went");
}

void ProcessDelete(PVOID body) {
    auto* process = static_cast<PEPROCESS>(body);
    delete process->Record;
    process->Record = nullptr;
}

}  // namespace

POBJECT_TYPE* ExEventObjectType = &g_eventType;
POBJECT_TYPE* PsThreadType = &g_threadType;
POBJECT_TYPE* PsProcessType = &g_processType;
POBJECT_TYPE* IoFileObjectType = &g_fileType;

namespace sim::ob {

ObjectHeader* LiveHeader(PVOID object, const char* routine) {
    sched::Self();
    ObjectHeader* header = object ? HeaderOf(object) : nullptr;
    if (!header || !g_live.count(header))
        VerifierFail("REFERENCE_BY_POINTER", std::string(routine) + " on " + Address(object) +
                                                 ", which is not a live object");
    return header;
}

POBJECT_TYPE CreateType(const TypeInfo& info) {
    sched::Self();
    g_types.push_back(std::make_unique<_OBJECT_TYPE>(_OBJECT_TYPE{info}));
    return g_types.back().get();
}

void SetFileObjectType(POBJECT_TYPE type) { g_fileType = type; }

PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize) {
    sched::Self();
    if (!type) VerifierFail("INVALID_OBJECT_TYPE", "CreateObject without a type");
    PVOID memory = ExAllocatePoolWithTag(NonPagedPoolNx, kHeaderBytes + bodySize, kObjectTag);
    if (!memory) return nullptr;
    auto* header = new (memory) ObjectHeader{1, 0, type};
    g_live.insert(header);
    PVOID body = BodyOf(header);
    RtlZeroMemory(body, bodySize);
    return body;
}

POBJECT_TYPE TypeOf(PVOID object) { return LiveHeader(object, "TypeOf")->type; }

LONG_PTR PointerCount(PVOID object) { return LiveHeader(object, "PointerCount")->pointerCount; }

ULONG HandleCount(PVOID object) { return LiveHeader(object, "HandleCount")->handleCount; }

void Start() {
    if (g_started) VerifierFail("KERNEL_ALREADY_STARTED", "the object manager runs already");
    g_started = true;
    g_eventType = CreateType({"Event", EVENT_ALL_ACCESS, nullptr, nullptr});
    g_threadType = CreateType({"Thread", THREAD_ALL_ACCESS, ThreadDelete, nullptr});
    g_processType = CreateType({"Process", kProcessAllAccess, ProcessDelete, nullptr});
    ps::StartProcesses();
    sched::CreateMainThreadObject();
}

void Stop() {
    sched::RequireOnlyMainThread("the object manager stopped");
    std::string handles = HandleLeaks(ps::SystemProcess());
    if (!handles.empty()) VerifierFail("HANDLE_LEAK", "kernel handles still open: " + handles);
    sched::ReleaseMainThreadObject();
    ps::StopProcesses();
    if (!g_live.empty()) {
        std::map<std::string, int> byType;
        for (ObjectHeader* header : g_live) ++byType[header->type->info.name];
        std::string detail;
        for (auto& [name, count] : byType)
            detail += (detail.empty() ? "" : ", ") + std::to_string(count) + " " + name;
        VerifierFail("OBJECT_LEAK", "objects still referenced at stop: " + detail);
    }
    g_types.clear();
    g_eventType = g_threadType = g_processType = g_fileType = nullptr;
    g_started = false;
}

}  // namespace sim::ob

using namespace sim::ob;

LONG_PTR ObfReferenceObject(PVOID Object) {
    return ++LiveHeader(Object, "ObfReferenceObject")->pointerCount;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    ObjectHeader* header = LiveHeader(Object, "ObfDereferenceObject");
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "ObfDereferenceObject");
    if (header->pointerCount <= static_cast<LONG_PTR>(header->handleCount))
        sim::VerifierFail("REFERENCE_BY_POINTER",
                          "ObfDereferenceObject on " + Address(Object) +
                              " drops a reference that its open handles hold");
    LONG_PTR left = --header->pointerCount;
    if (left == 0) DeleteObject(header);
    return left;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK DesiredAccess,
                                    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode) {
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(AccessMode);
    ObjectHeader* header = LiveHeader(Object, "ObReferenceObjectByPointer");
    sim::RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByPointer");
    if (ObjectType && header->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
    ++header->pointerCount;
    return STATUS_SUCCESS;
}
