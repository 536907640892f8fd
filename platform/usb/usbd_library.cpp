// The USB driver library routines: they walk a configuration descriptor and build the
// select-configuration request from it.
#include <usbdlib.h>

#include "memory/pool.h"

namespace {

constexpr ULONG kUsbdTag = 'DBSU';  // shown as "USBD"

PUCHAR End(PUSB_CONFIGURATION_DESCRIPTOR config) {
    return reinterpret_cast<PUCHAR>(config) + config->wTotalLength;
}

// The next descriptor of `type` at or after `start`, or null. A zero bLength or one that runs
// past the end stops the walk, as a malformed descriptor must not loop or overrun.
PUSB_COMMON_DESCRIPTOR NextOfType(PUSB_CONFIGURATION_DESCRIPTOR config, PUCHAR start, UCHAR type) {
    PUCHAR end = End(config);
    for (PUCHAR p = start; p + sizeof(USB_COMMON_DESCRIPTOR) <= end;) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        if (common->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + common->bLength > end) return nullptr;
        if (common->bDescriptorType == type) return common;
        p += common->bLength;
    }
    return nullptr;
}

bool Matches(LONG wanted, UCHAR actual) { return wanted == -1 || wanted == LONG(actual); }

}  // namespace

PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol) {
    if (!ConfigurationDescriptor) return nullptr;
    auto* p = static_cast<PUCHAR>(StartPosition ? StartPosition : ConfigurationDescriptor);
    while (auto* found = NextOfType(ConfigurationDescriptor, p, USB_INTERFACE_DESCRIPTOR_TYPE)) {
        auto* iface = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        if (found->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR) &&
            Matches(InterfaceNumber, iface->bInterfaceNumber) &&
            Matches(AlternateSetting, iface->bAlternateSetting) &&
            Matches(InterfaceClass, iface->bInterfaceClass) &&
            Matches(InterfaceSubClass, iface->bInterfaceSubClass) &&
            Matches(InterfaceProtocol, iface->bInterfaceProtocol))
            return iface;
        p = reinterpret_cast<PUCHAR>(found) + found->bLength;
    }
    return nullptr;
}

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (!ConfigurationDescriptor || !InterfaceList) return nullptr;
    SIZE_T size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    ULONG interfaces = 0;
    for (PUSBD_INTERFACE_LIST_ENTRY entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
        ++interfaces;
    }
    if (size < sizeof(struct _URB_SELECT_CONFIGURATION)) size = sizeof(struct _URB_SELECT_CONFIGURATION);
    if (size > 0xFFFF) return nullptr;  // Hdr.Length is 16 bits

    auto* urb = static_cast<PURB>(sim::pool::Allocate(NonPagedPool, size, kUsbdTag, __builtin_return_address(0)));
    if (!urb) return nullptr;
    RtlZeroMemory(urb, size);
    UsbBuildSelectConfigurationRequest(urb, size, ConfigurationDescriptor);

    auto* at = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (ULONG i = 0; i < interfaces; ++i) {
        PUSB_INTERFACE_DESCRIPTOR desc = InterfaceList[i].InterfaceDescriptor;
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(at);
        info->Length = GET_USBD_INTERFACE_SIZE(desc->bNumEndpoints);
        info->InterfaceNumber = desc->bInterfaceNumber;
        info->AlternateSetting = desc->bAlternateSetting;
        info->NumberOfPipes = desc->bNumEndpoints;
        for (ULONG p = 0; p < desc->bNumEndpoints; ++p)
            info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        InterfaceList[i].Interface = info;
        at += info->Length;
    }
    return urb;
}
