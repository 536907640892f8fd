// Selecting the configuration and the streaming interfaces' alternate settings, pipe resets.
#include <cstring>

#include "usb_interface_copies.h"

namespace {

constexpr LONG AnyCriterion = -1;

// A zeroed request block of `bytes` (at least the whole URB union member it is used as).
PURB AllocateRequestBlock(SIZE_T bytes) {
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, bytes, UsbConfigurationTag));
    if (urb) RtlZeroMemory(urb, bytes);
    return urb;
}

PUSBD_INTERFACE_INFORMATION CopyInterface(const USBD_INTERFACE_INFORMATION* info, SIZE_T bytes) {
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, UsbConfigurationTag));
    if (copy) std::memcpy(copy, info, bytes);
    return copy;
}

}  // namespace

NTSTATUS SelectConfiguration(UsbAudioEngine* engine) {
    if (!engine->ConfigDescriptor) return STATUS_INSUFFICIENT_RESOURCES;
    PUSBD_INTERFACE_LIST_ENTRY list = BuildInterfaceList(engine->ConfigDescriptor);
    if (!list) return STATUS_INSUFFICIENT_RESOURCES;
    PURB urb = USBD_CreateConfigurationRequestEx(engine->ConfigDescriptor, list);
    if (!urb) {
        ExFreePoolWithTag(list, UsbConfigurationTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = UsbCallSync(engine, urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        ExFreePoolWithTag(list, UsbConfigurationTag);
        return status;
    }

    EngineFreeInterfaceCopies(engine);  // a configuration selected again replaces the copies
    engine->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ULONG count = 0;
    while (list[count].InterfaceDescriptor) ++count;
    PUSBD_INTERFACE_INFORMATION* copies = AllocateInterfaceArray(count);
    SetEngineInterfaceCopies(engine, copies);
    for (ULONG i = 0; copies && i < count; ++i) {
        copies[i] = CopyInterface(list[i].Interface, list[i].Interface->Length);
        if (!copies[i]) {
            EngineFreeInterfaceCopies(engine);
            copies = nullptr;
        }
    }
    ExFreePool(urb);
    ExFreePoolWithTag(list, UsbConfigurationTag);
    if (!copies) {
        EngineFreeInterfaceCopies(engine);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RebuildPipeList(engine);
    return status;
}

NTSTATUS UnconfigureDevice(UsbAudioEngine* engine) {
    constexpr SIZE_T blockBytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    PURB urb = AllocateRequestBlock(sizeof(struct _URB_SELECT_CONFIGURATION));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (urb) {
        UsbBuildSelectConfigurationRequest(urb, blockBytes, nullptr);
        status = UsbCallSync(engine, urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
        ExFreePoolWithTag(urb, UsbConfigurationTag);
    }
    engine->ConfigurationHandle = nullptr;
    EngineFreeInterfaceCopies(engine);
    return status;
}

NTSTATUS SelectInterface(UsbAudioEngine* engine, UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (!engine->ConfigDescriptor || !engine->ConfigurationHandle) return STATUS_DEVICE_DOES_NOT_EXIST;
    PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(
        engine->ConfigDescriptor, engine->ConfigDescriptor, interfaceNumber, alternateSetting,
        AnyCriterion, AnyCriterion, AnyCriterion);
    if (!iface) return STATUS_INVALID_PARAMETER;

    const ULONG endpoints = iface->bNumEndpoints;
    const USHORT blockBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
    const USHORT infoBytes = GET_USBD_INTERFACE_SIZE(endpoints);
    // Room for the whole record even without endpoints; the lengths stay the exact ones.
    PURB urb = AllocateRequestBlock(blockBytes > sizeof(struct _URB_SELECT_INTERFACE)
                                        ? blockBytes
                                        : sizeof(struct _URB_SELECT_INTERFACE));
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    const SIZE_T copyBytes = infoBytes > sizeof(USBD_INTERFACE_INFORMATION)
                                 ? infoBytes
                                 : sizeof(USBD_INTERFACE_INFORMATION);
    auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
        ExAllocatePoolWithTag(NonPagedPool, copyBytes, UsbConfigurationTag));
    if (!copy) {
        ExFreePoolWithTag(urb, UsbConfigurationTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectInterfaceRequest(urb, blockBytes, engine->ConfigurationHandle, interfaceNumber,
                                   alternateSetting);
    PUSBD_INTERFACE_INFORMATION sent = &urb->UrbSelectInterface.Interface;
    sent->NumberOfPipes = endpoints;
    for (ULONG p = 0; p < endpoints; ++p)
        sent->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;

    const NTSTATUS status = UsbCallSync(engine, urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    RtlZeroMemory(copy, copyBytes);
    if (NT_SUCCESS(status)) {
        std::memcpy(copy, sent, infoBytes);
    } else {
        // The interface keeps no pipes, so a later start finds none for it.
        copy->Length = infoBytes;
        copy->InterfaceNumber = interfaceNumber;
        copy->AlternateSetting = alternateSetting;
    }
    ExFreePoolWithTag(urb, UsbConfigurationTag);

    PUSBD_INTERFACE_INFORMATION* copies = EngineInterfaceCopies(engine);
    for (ULONG i = 0; copy && copies && copies[i]; ++i) {
        if (copies[i]->InterfaceNumber != interfaceNumber) continue;
        ExFreePoolWithTag(copies[i], UsbConfigurationTag);
        copies[i] = copy;
        copy = nullptr;
    }
    if (copy) ExFreePoolWithTag(copy, UsbConfigurationTag);  // an interface the list lacks
    RebuildPipeList(engine);
    return status;
}

NTSTATUS SelectStreamingAlternateSettings(UsbAudioEngine* engine) {
    if (engine->OutStream || engine->InStream) return STATUS_INVALID_PARAMETER;
    engine->InBytesPerSample = ULONG(engine->InAltSetting) + 1;
    engine->OutBytesPerSample = ULONG(engine->OutAltSetting) + 1;
    SelectInterface(engine, OutputStreamingInterface, engine->OutAltSetting);
    const NTSTATUS status = SelectInterface(engine, InputStreamingInterface, engine->InAltSetting);
    if (!NT_SUCCESS(status)) return SelectInterface(engine, FallbackInterface, IdleAltSetting);
    return status;
}

NTSTATUS ResetPipe(UsbAudioEngine* engine, USBD_PIPE_HANDLE pipeHandle) {
    if (!pipeHandle) return STATUS_INVALID_PARAMETER;
    constexpr USHORT blockBytes = sizeof(struct _URB_PIPE_REQUEST);
    PURB urb = AllocateRequestBlock(blockBytes);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbHeader.Length = blockBytes;
    urb->UrbHeader.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->UrbPipeRequest.PipeHandle = pipeHandle;
    const NTSTATUS status = UsbCallSync(engine, urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
    ExFreePoolWithTag(urb, UsbConfigurationTag);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}
