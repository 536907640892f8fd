// The USB driver library: building request blocks and walking configuration descriptors.
#pragma once

#include <usb.h>
#include <usbioctl.h>

// One interface of a configuration request: the caller names the descriptor,
// USBD_CreateConfigurationRequestEx points Interface into the request it builds.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// The first interface descriptor at or after StartPosition inside the configuration's
// wTotalLength bytes that matches every criterion not -1; NULL when there is none.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// A select-configuration request for the interfaces of the list (ended by a null
// descriptor), from nonpaged pool (the caller frees it with ExFreePool); NULL when the pool
// fails or an interface has no room in the configuration.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength,  \
                                     link)                                                     \
    do {                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                            \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                   \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)   \
    do {                                                                           \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;             \
        (urb)->UrbHeader.Length = (USHORT)(length);                                \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, \
                                       alternateSetting)                                 \
    do {                                                                                 \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                       \
        (urb)->UrbHeader.Length = (USHORT)(length);                                      \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);       \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);         \
        (urb)->UrbSelectInterface.Interface.Length =                                     \
            (USHORT)((length) - sizeof(struct _URB_HEADER) - sizeof(USBD_CONFIGURATION_HANDLE)); \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);           \
    } while (0)

// Class and vendor requests: `function` is one of URB_FUNCTION_CLASS_*.
#define UsbBuildVendorRequest(urb, function, length, transferFlags, reservedBits, request,   \
                              value, index, transferBuffer, transferBufferMDL,               \
                              transferBufferLength, link)                                    \
    do {                                                                                     \
        (urb)->UrbHeader.Function = (function);                                              \
        (urb)->UrbHeader.Length = (USHORT)(length);                                          \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);   \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);         \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);               \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);        \
        (urb)->UrbControlVendorClassRequest.Request = (request);                             \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                 \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                 \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                 \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                \
    } while (0)
