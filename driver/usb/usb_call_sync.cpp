// Synchronous requests on the default control pipe, and the configuration code's busy wait.
#include "usb_configuration.h"

NTSTATUS UsbCallSync(UsbAudioEngine* engine, PURB urb, ULONG ioControlCode) {
    if (!urb) {
        DbgPrint("UsbCallSync pUrb not valid\n");
        return STATUS_UNSUCCESSFUL;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, engine->LowerDevice, nullptr, 0,
                                             nullptr, 0, TRUE, &done, &ioStatus);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;

    NTSTATUS status = IoCallDriver(engine->LowerDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

VOID DelayMilliseconds(ULONG n) {
    constexpr ULONG StallMicroseconds = 100;
    constexpr ULONG StallsPerMillisecond = 10;
    for (ULONG i = 0; i < n * StallsPerMillisecond; ++i) KeStallExecutionProcessor(StallMicroseconds);
}
