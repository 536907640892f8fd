// The CUnknown base: counting, the outer unknown, and destruction exactly once.
#include <functional>

#include <gtest/gtest.h>

#include <machine/machine.h>

#include "memory/pool.h"
#include <portcls.h>

#include "unknown.h"

namespace {

constexpr ULONG kTestTag = 'tUdQ';  // "QdUt"

// {2F1E0B4C-6D7A-4C3B-8E21-5A4B3C2D1E0F}
constexpr GUID IID_ITestThing = {0x2F1E0B4C, 0x6D7A, 0x4C3B, {0x8E, 0x21, 0x5A, 0x4B, 0x3C, 0x2D, 0x1E, 0x0F}};
struct ITestThing : IUnknown {
    STDMETHOD_(ULONG, Value)() PURE;
};

ULONG g_destroyed;

// A derived object whose destructor takes and drops an interface on itself, as an object
// releasing what points back to it does.
class CTestThing final : public ITestThing, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestThing(PUNKNOWN outer) : CUnknown(outer) {}
    STDMETHODIMP_(ULONG) Value() override { return 42; }

private:
    ~CTestThing() override {
        ++g_destroyed;
        PVOID self = nullptr;
        if (NT_SUCCESS(NonDelegatingQueryInterface(IID_ITestThing, &self))) static_cast<ITestThing*>(self)->Release();
    }
};

STDMETHODIMP CTestThing::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_ITestThing) {
        *out = static_cast<ITestThing*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// An aggregating object that only counts what its inner object forwards to it.
struct CountingOuter final : IUnknown {
    STDMETHODIMP QueryInterface(REFIID, PVOID* out) override {
        ++queries;
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    LONG refs = 1;
    ULONG queries = 0;
};

class Unknown : public ::testing::Test {
protected:
    Unknown() { g_destroyed = 0; }
    ~Unknown() override { sim::pool::ResetFaults(); }
    CTestThing* Make(PUNKNOWN outer = nullptr) { return new (NonPagedPool, kTestTag) CTestThing(outer); }
    SIZE_T Live() { return sim::pool::Counts(kTestTag).allocations; }
    sim::Machine machine;
};

// Counting through an interface of an object without an outer unknown: each step's count, and
// the last release destroys it once and frees its pool.
TEST_F(Unknown, CountsAndDestroysOnce) {
    CTestThing* thing = Make();
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing->ReferenceCount(), 0);
    ITestThing* i = thing;
    struct Step {
        const char* what;
        std::function<ULONG()> run;
        ULONG answer;
        ULONG destroyed;
    };
    const Step steps[] = {
        {"add-ref", [&] { return i->AddRef(); }, 1, 0},
        {"add-ref again", [&] { return i->AddRef(); }, 2, 0},
        {"release", [&] { return i->Release(); }, 1, 0},
        {"query-interface", [&] {
             PVOID out = nullptr;
             EXPECT_EQ(i->QueryInterface(IID_ITestThing, &out), STATUS_SUCCESS);
             EXPECT_EQ(out, static_cast<PVOID>(i));
             return ULONG(thing->ReferenceCount());
         }, 2, 0},
        {"release", [&] { return i->Release(); }, 1, 0},
        {"last release", [&] { return i->Release(); }, 0, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.run(), s.answer);
        EXPECT_EQ(g_destroyed, s.destroyed);
    }
    EXPECT_EQ(Live(), 0u);
}

// IID_IUnknown answers the object's first interface with a reference; other IIDs null.
TEST_F(Unknown, QueryInterfaceTable) {
    CTestThing* thing = Make();
    thing->AddRef();
    struct Row {
        const GUID* id;
        NTSTATUS status;
        bool found;
    };
    const Row rows[] = {{&IID_IUnknown, STATUS_SUCCESS, true}, {&IID_ITestThing, STATUS_SUCCESS, true},
                        {&IID_IMiniport, STATUS_INVALID_PARAMETER, false}};
    for (const Row& r : rows) {
        PVOID out = reinterpret_cast<PVOID>(1);
        LONG before = thing->ReferenceCount();
        EXPECT_EQ(thing->QueryInterface(*r.id, &out), r.status);
        EXPECT_EQ(out, r.found ? static_cast<PVOID>(static_cast<ITestThing*>(thing)) : nullptr);
        EXPECT_EQ(thing->ReferenceCount(), before + (r.found ? 1 : 0));
        if (r.found) static_cast<PUNKNOWN>(out)->Release();
    }
    thing->Release();
    EXPECT_EQ(g_destroyed, 1u);
}

// The base's own answer: IID_IUnknown gives the non-delegating unknown, which counts the
// object itself even when it is aggregated.
TEST_F(Unknown, BaseAnswersItsNonDelegatingUnknown) {
    CountingOuter outer;
    CTestThing* thing = Make(&outer);
    PVOID inner = nullptr;
    EXPECT_EQ(thing->CUnknown::NonDelegatingQueryInterface(IID_IUnknown, &inner), STATUS_SUCCESS);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(thing->ReferenceCount(), 1);
    EXPECT_EQ(outer.refs, 1);
    PVOID none = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(thing->CUnknown::NonDelegatingQueryInterface(IID_ITestThing, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(static_cast<PUNKNOWN>(inner)->Release(), 0u);
    EXPECT_EQ(g_destroyed, 1u);
}

// An aggregated object's interfaces count the outer object; only its own unknown counts it.
TEST_F(Unknown, InterfacesForwardToTheOuterUnknown) {
    CountingOuter outer;
    CTestThing* thing = Make(&outer);
    EXPECT_EQ(thing->GetOuterUnknown(), &outer);
    ITestThing* i = thing;
    EXPECT_EQ(i->AddRef(), 2u);
    PVOID out = nullptr;
    EXPECT_EQ(i->QueryInterface(IID_ITestThing, &out), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outer.queries, 1u);
    EXPECT_EQ(i->Release(), 1u);
    EXPECT_EQ(thing->ReferenceCount(), 0);
    thing->NonDelegatingAddRef();
    EXPECT_EQ(thing->NonDelegatingRelease(), 0u);
    EXPECT_EQ(g_destroyed, 1u);
    EXPECT_EQ(outer.refs, 1);
}

// The objects come zeroed from the pool with their tag; without memory no object is made.
TEST_F(Unknown, PoolAllocation) {
    sim::pool::FailAllocationsWithTag(kTestTag, 1);
    EXPECT_EQ(Make(), nullptr);
    EXPECT_EQ(g_destroyed, 0u);
    CTestThing* thing = Make();
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(Live(), 1u);
    thing->AddRef();
    thing->Release();
    EXPECT_EQ(Live(), 0u);
}

}  // namespace
