// The kernel's COM basics: interfaces are classes of pure virtual methods whose first three
// slots are QueryInterface, AddRef and Release. Kernel-mode QueryInterface answers NTSTATUS.
#pragma once

#include <ntdef.h>

#define STDMETHODCALLTYPE
#define STDMETHODIMP NTSTATUS STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual NTSTATUS STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0

typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFIID;
typedef const GUID& REFCLSID;

// {00000000-0000-0000-C000-000000000046}
inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID InterfaceId, PVOID* Interface) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;

protected:
    ~IUnknown() = default;  // objects die through Release only
};
typedef IUnknown* PUNKNOWN;

// The aggregation contract: an object's own unknown, whose methods do the real work.
struct INonDelegatingUnknown {
    virtual NTSTATUS STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) PURE;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() PURE;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() PURE;

protected:
    ~INonDelegatingUnknown() = default;
};
typedef INonDelegatingUnknown* PNONDELEGATINGUNKNOWN;
