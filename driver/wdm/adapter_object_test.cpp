// The adapter object behind UnknownAdapter: what it carries, its interfaces and its lifetime.
#include <functional>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "adapter_object.h"
#include "memory/pool.h"

namespace {

VOID NTAPI SomeDispatch(PVOID, ULONG, BusParams*) {}
int g_context;
const BusClient kBus{SomeDispatch, &g_context, 0};

class AdapterObject : public ::testing::Test {
protected:
    ~AdapterObject() override { sim::pool::ResetFaults(); }
    SIZE_T Live() { return sim::pool::Counts(kAdapterObjectTag).allocations; }
    sim::Machine machine;
};

// Made with one reference under its own tag; the miniports read the three values through it.
TEST_F(AdapterObject, CarriesTheBusClientValues) {
    PUNKNOWN adapter = nullptr;
    ASSERT_EQ(NewAdapterBusClient(&adapter, kBus), STATUS_SUCCESS);
    EXPECT_EQ(Live(), 1u);
    BusClient seen{};
    EXPECT_EQ(GetAdapterBusClient(adapter, &seen), STATUS_SUCCESS);
    EXPECT_EQ(seen.Dispatch, &SomeDispatch);
    EXPECT_EQ(seen.DispatchContext, &g_context);
    EXPECT_EQ(seen.InstanceIndex, 0u);
    EXPECT_EQ(adapter->Release(), 0u);  // reading it kept no reference
    EXPECT_EQ(Live(), 0u);
}

// QueryInterface, AddRef and Release step by step; the last release frees it exactly once.
TEST_F(AdapterObject, ReferenceCounting) {
    PUNKNOWN adapter = nullptr;
    ASSERT_EQ(NewAdapterBusClient(&adapter, kBus), STATUS_SUCCESS);
    struct Step {
        const char* what;
        std::function<ULONG()> run;
        ULONG answer;
        SIZE_T live;
    };
    PVOID got = nullptr;
    auto query = [&](const GUID& id, NTSTATUS expected) {
        got = reinterpret_cast<PVOID>(1);
        EXPECT_EQ(adapter->QueryInterface(id, &got), expected);
        return ULONG(got != nullptr);
    };
    const Step steps[] = {
        {"IID_IUnknown", [&] { return query(IID_IUnknown, STATUS_SUCCESS); }, 1, 1},
        {"same interface", [&] { return ULONG(got == adapter); }, 1, 1},
        {"release it", [&] { return adapter->Release(); }, 1, 1},
        {"its own interface", [&] { return query(IID_IAdapterBusClient, STATUS_SUCCESS); }, 1, 1},
        {"release it", [&] { return static_cast<PUNKNOWN>(got)->Release(); }, 1, 1},
        {"a miniport's interface", [&] { return query(IID_IMiniport, STATUS_INVALID_PARAMETER); }, 0, 1},
        {"add-ref", [&] { return adapter->AddRef(); }, 2, 1},
        {"release", [&] { return adapter->Release(); }, 1, 1},
        {"last release", [&] { return adapter->Release(); }, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.run(), s.answer);
        EXPECT_EQ(Live(), s.live);
    }
}

TEST_F(AdapterObject, WithoutMemory) {
    sim::pool::FailAllocationsWithTag(kAdapterObjectTag, 1);
    PUNKNOWN adapter = reinterpret_cast<PUNKNOWN>(1);
    EXPECT_EQ(NewAdapterBusClient(&adapter, kBus), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(adapter, nullptr);
}

// Something else as UnknownAdapter gives the miniport nothing to call.
TEST_F(AdapterObject, AnotherUnknownIsRefused) {
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    BusClient seen{SomeDispatch, &g_context, 5};
    EXPECT_EQ(GetAdapterBusClient(port, &seen), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(seen.Dispatch, nullptr);
    EXPECT_EQ(seen.DispatchContext, nullptr);
    EXPECT_EQ(GetAdapterBusClient(nullptr, &seen), STATUS_INVALID_PARAMETER);
    port->Release();
}

}  // namespace
