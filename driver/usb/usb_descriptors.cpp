// Descriptor reads and the interface list of the configuration.
#include <cstring>

#include "usb_interface_copies.h"

namespace {

constexpr USHORT DescriptorFunctions[] = {
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE,
    URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,
};
constexpr ULONG DescriptorSelectors = sizeof(DescriptorFunctions) / sizeof(DescriptorFunctions[0]);
constexpr ULONG DescriptorTypeOffset = 1;  // bDescriptorType of every descriptor
constexpr LONG AnyCriterion = -1;
constexpr LONG InterfaceNumbers = 256;

}  // namespace

NTSTATUS GetDescriptor(UsbAudioEngine* engine, ULONG selector, UCHAR descriptorType, UCHAR index,
                       USHORT languageId, ULONG retries, ULONG length, PVOID* copy) {
    *copy = nullptr;
    if (selector >= DescriptorSelectors) return STATUS_INVALID_PARAMETER;
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, UsbConfigurationTag));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    constexpr ULONG blockBytes = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, UsbConfigurationTag));
    if (!urb) {
        ExFreePoolWithTag(buffer, UsbConfigurationTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt <= retries; ++attempt) {
        RtlZeroMemory(urb, blockBytes);
        RtlZeroMemory(buffer, length);
        UsbBuildGetDescriptorRequest(urb, blockBytes, descriptorType, index, languageId, buffer,
                                     nullptr, length, nullptr);
        urb->UrbHeader.Function = DescriptorFunctions[selector];
        status = UsbCallSync(engine, urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
        if (!NT_SUCCESS(status)) continue;
        // A short answer or another descriptor is retried like a failed transfer.
        if (urb->UrbControlDescriptorRequest.TransferBufferLength == length &&
            length > DescriptorTypeOffset && buffer[DescriptorTypeOffset] == descriptorType)
            break;
        status = STATUS_DEVICE_DATA_ERROR;
    }
    ExFreePoolWithTag(urb, UsbConfigurationTag);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, UsbConfigurationTag);
        return status;
    }
    *copy = buffer;
    return status;
}

NTSTATUS ReadDeviceDescriptors(UsbAudioEngine* engine) {
    PVOID device = nullptr;
    NTSTATUS status = GetDescriptor(engine, DescriptorFromDevice, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0,
                                    DeviceDescriptorRetries, sizeof(USB_DEVICE_DESCRIPTOR), &device);
    if (!NT_SUCCESS(status)) return status;

    PVOID header = nullptr;
    status = GetDescriptor(engine, DescriptorFromDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                           DeviceDescriptorRetries, ConfigurationHeaderBytes, &header);
    USHORT totalLength = 0;
    if (NT_SUCCESS(status)) {
        totalLength = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(header)->wTotalLength;
        ExFreePoolWithTag(header, UsbConfigurationTag);
        if (totalLength < ConfigurationHeaderBytes) status = STATUS_DEVICE_DATA_ERROR;
    }
    PVOID config = nullptr;
    if (NT_SUCCESS(status))
        status = GetDescriptor(engine, DescriptorFromDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0,
                               DeviceDescriptorRetries, totalLength, &config);
    // A failed read keeps nothing, so a failed start leaves no half-read device behind.
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(device, UsbConfigurationTag);
        return status;
    }
    engine->DeviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(device);
    engine->ConfigDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config);
    return status;
}

PUSBD_INTERFACE_LIST_ENTRY BuildInterfaceList(PUSB_CONFIGURATION_DESCRIPTOR configDescriptor) {
    const ULONG wanted = configDescriptor->bNumInterfaces;
    const SIZE_T bytes = (wanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY);
    auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, UsbConfigurationTag));
    if (!list) return nullptr;
    RtlZeroMemory(list, bytes);
    ULONG found = 0;
    for (LONG number = 0; number < InterfaceNumbers && found < wanted; ++number) {
        PUSB_INTERFACE_DESCRIPTOR iface = USBD_ParseConfigurationDescriptorEx(
            configDescriptor, configDescriptor, number, 0, AnyCriterion, AnyCriterion, AnyCriterion);
        if (iface) list[found++].InterfaceDescriptor = iface;
    }
    if (found < wanted) {
        ExFreePoolWithTag(list, UsbConfigurationTag);
        return nullptr;
    }
    return list;
}

VOID EngineFreeDescriptors(UsbAudioEngine* engine) {
    EngineFreeInterfaceCopies(engine);
    if (engine->ConfigDescriptor) ExFreePoolWithTag(engine->ConfigDescriptor, UsbConfigurationTag);
    if (engine->DeviceDescriptor) ExFreePoolWithTag(engine->DeviceDescriptor, UsbConfigurationTag);
    engine->ConfigDescriptor = nullptr;
    engine->DeviceDescriptor = nullptr;
}
