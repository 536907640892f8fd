// Master DMA channels: the adapter comes from the standard bus interface of the adapter's
// device stack (IRP_MN_QUERY_INTERFACE, answered by the bus driver of the PDO); buffers are
// the adapter's common buffers.
#include "ks_internal.h"
#include "verifier.h"

namespace sim::ks::internal {
namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS QueryStandardBusInterface(PDEVICE_OBJECT fdo, BUS_INTERFACE_STANDARD* bus) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = IRP_MN_QUERY_INTERFACE;
    next->Parameters.QueryInterface.InterfaceType = &GUID_BUS_INTERFACE_STANDARD;
    next->Parameters.QueryInterface.Size = sizeof(BUS_INTERFACE_STANDARD);
    next->Parameters.QueryInterface.Version = 1;
    next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
    next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

class DmaChannel final : public IDmaChannel, public RefCounted {
public:
    DmaChannel(PDMA_ADAPTER adapter, ULONG maximumLength) : adapter_(adapter), maximum_(maximumLength) {}

    STDMETHODIMP QueryInterface(REFIID id, PVOID* out) override {
        *out = nullptr;
        if (id != IID_IUnknown && id != IID_IDmaChannel) return STATUS_INVALID_PARAMETER;
        *out = static_cast<IDmaChannel*>(this);
        AddRefImpl();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return AddRefImpl(); }
    STDMETHODIMP_(ULONG) Release() override { return ReleaseImpl(); }

    STDMETHODIMP AllocateBuffer(ULONG Size, PPHYSICAL_ADDRESS) override {
        if (buffer_) VerifierFail("PC_DMA_BUFFER_TWICE", "AllocateBuffer on a channel that has a buffer");
        if (Size == 0) return STATUS_INVALID_PARAMETER;
        buffer_ = adapter_->DmaOperations->AllocateCommonBuffer(adapter_, Size, &physical_, FALSE);
        if (!buffer_) return STATUS_INSUFFICIENT_RESOURCES;
        allocated_ = size_ = Size;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) FreeBuffer() override {
        if (!buffer_) return;
        adapter_->DmaOperations->FreeCommonBuffer(adapter_, allocated_, physical_, buffer_, FALSE);
        buffer_ = nullptr;
        allocated_ = size_ = 0;
    }
    STDMETHODIMP_(ULONG) TransferCount() override { return maximum_; }
    STDMETHODIMP_(ULONG) MaximumBufferSize() override { return maximum_; }
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override { return allocated_; }
    STDMETHODIMP_(ULONG) BufferSize() override { return size_; }
    STDMETHODIMP_(void) SetBufferSize(ULONG Size) override {
        if (Size > allocated_) VerifierFail("PC_DMA_BUFFER_SIZE", "SetBufferSize beyond the allocated buffer");
        size_ = Size;
    }
    STDMETHODIMP_(PVOID) SystemAddress() override { return buffer_; }
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override { return physical_; }
    STDMETHODIMP_(PADAPTER_OBJECT) GetAdapterObject() override { return adapter_; }
    STDMETHODIMP_(void) CopyTo(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        RtlCopyMemory(Destination, Source, ByteCount);
    }
    STDMETHODIMP_(void) CopyFrom(PVOID Destination, PVOID Source, ULONG ByteCount) override {
        RtlCopyMemory(Destination, Source, ByteCount);
    }

private:
    ~DmaChannel() override {
        FreeBuffer();
        adapter_->DmaOperations->PutDmaAdapter(adapter_);
    }

    PDMA_ADAPTER adapter_;
    ULONG maximum_;
    PVOID buffer_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    ULONG allocated_ = 0;
    ULONG size_ = 0;
};

}  // namespace

NTSTATUS NewMasterDmaChannel(PDMACHANNEL* out, PDEVICE_OBJECT fdo, DEVICE_DESCRIPTION* description) {
    BUS_INTERFACE_STANDARD bus{};
    NTSTATUS status = QueryStandardBusInterface(fdo, &bus);
    if (!NT_SUCCESS(status)) return status;
    if (!bus.GetDmaAdapter) status = STATUS_NOT_SUPPORTED;
    ULONG mapRegisters = 0;
    PDMA_ADAPTER adapter = NT_SUCCESS(status) ? bus.GetDmaAdapter(bus.Context, description, &mapRegisters) : nullptr;
    if (bus.InterfaceDereference) bus.InterfaceDereference(bus.Context);
    if (!NT_SUCCESS(status)) return status;
    if (!adapter) return STATUS_INSUFFICIENT_RESOURCES;
    auto* channel = new DmaChannel(adapter, description->MaximumLength);
    if (!channel) {
        adapter->DmaOperations->PutDmaAdapter(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = channel;
    return STATUS_SUCCESS;
}

}  // namespace sim::ks::internal
