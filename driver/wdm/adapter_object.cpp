// The adapter object behind UnknownAdapter.
#include "adapter_object.h"

#include "unknown.h"

namespace {

class CAdapterBusClient final : public IAdapterBusClient, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    CAdapterBusClient(PUNKNOWN outer, const BusClient& bus) : CUnknown(outer), bus_(bus) {}

    STDMETHODIMP_(BusClient) GetBusClient() override { return bus_; }

private:
    const BusClient bus_;
};

STDMETHODIMP CAdapterBusClient::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (id == IID_IUnknown || id == IID_IAdapterBusClient) {
        *out = static_cast<IAdapterBusClient*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *out = nullptr;
    return STATUS_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS NewAdapterBusClient(PUNKNOWN* out, const BusClient& bus) {
    auto* object = new (NonPagedPool, kAdapterObjectTag) CAdapterBusClient(nullptr, bus);
    if (!object) {
        *out = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->AddRef();
    *out = static_cast<IAdapterBusClient*>(object);
    return STATUS_SUCCESS;
}

NTSTATUS GetAdapterBusClient(PUNKNOWN UnknownAdapter, BusClient* bus) {
    *bus = {};
    PVOID found = nullptr;
    if (!UnknownAdapter || !NT_SUCCESS(UnknownAdapter->QueryInterface(IID_IAdapterBusClient, &found)))
        return STATUS_INVALID_PARAMETER;
    auto* adapter = static_cast<PADAPTERBUSCLIENT>(found);
    *bus = adapter->GetBusClient();
    adapter->Release();
    return STATUS_SUCCESS;
}
