// The base of the driver's COM-style objects: the non-delegating unknown with an interlocked
// count and the outer unknown that every interface's QueryInterface, AddRef and Release
// forward to. A derived object lists its interfaces first and CUnknown behind them:
//
//   class CMiniportX : public IMiniportX, public CUnknown {
//   public:
//       DECLARE_STD_UNKNOWN();
//       explicit CMiniportX(PUNKNOWN outer) : CUnknown(outer) {}
//       ...
//   };
//   STDMETHODIMP CMiniportX::NonDelegatingQueryInterface(REFIID id, PVOID* out) { ... }
//
// and is made with `new (poolType, tag) CMiniportX(outer)`, which answers null (and
// constructs nothing) when the pool has no memory. The pool block is zeroed, but the compiler
// may treat memory before construction as undefined: give every field an initializer.
#pragma once

#include <wdm.h>
#include <unknwn.h>

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN outer) : outer_(outer ? outer : &self_), self_(this) {}
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // IID_IUnknown only; derived objects replace it and answer IID_IUnknown with their first
    // interface.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID id, PVOID* out) override {
        if (id == IID_IUnknown) {
            *out = static_cast<PUNKNOWN>(&self_);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *out = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) NonDelegatingAddRef() override { return ULONG(InterlockedIncrement(&refCount_)); }
    // The count is set back to 1 before the object goes, so that a destructor releasing an
    // interface that points back here cannot reach 0 a second time.
    STDMETHODIMP_(ULONG) NonDelegatingRelease() override {
        LONG left = InterlockedDecrement(&refCount_);
        if (left != 0) return ULONG(left);
        refCount_ = 1;
        delete this;
        return 0;
    }

    PUNKNOWN GetOuterUnknown() const { return outer_; }
    LONG ReferenceCount() const { return refCount_; }

    // Zeroed pool memory with the caller's tag; null without memory (the constructor then does
    // not run).
    static void* operator new(size_t bytes, POOL_TYPE pool, ULONG tag) noexcept {
        void* block = ExAllocatePoolWithTag(pool, bytes, tag);
        if (block) RtlZeroMemory(block, bytes);
        return block;
    }
    static void operator delete(void* block, POOL_TYPE, ULONG) noexcept { ExFreePool(block); }
    static void operator delete(void* block) noexcept { ExFreePool(block); }

protected:
    virtual ~CUnknown() = default;  // the deleting destructor is the table's fourth slot

private:
    // The object's own unknown seen as an IUnknown: what aggregators and an object without an
    // outer unknown call.
    class NonDelegatingUnknown final : public IUnknown {
    public:
        explicit NonDelegatingUnknown(CUnknown* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override { return owner_->NonDelegatingQueryInterface(id, out); }
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->NonDelegatingRelease(); }

    private:
        CUnknown* owner_;
    };

    LONG volatile refCount_ = 0;
    PUNKNOWN outer_;
    NonDelegatingUnknown self_;
};

// The three IUnknown slots of every interface of a derived object, forwarded to the outer
// unknown, and the replaced NonDelegatingQueryInterface.
#define DECLARE_STD_UNKNOWN()                                                                           \
    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override { return GetOuterUnknown()->QueryInterface(id, out); } \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOuterUnknown()->AddRef(); }                       \
    STDMETHODIMP_(ULONG) Release() override { return GetOuterUnknown()->Release(); }                     \
    STDMETHODIMP NonDelegatingQueryInterface(REFIID id, PVOID* out) override

// The driver's objects' pool tag ("PcCr").
constexpr ULONG kObjectPoolTag = 'rCcP';
