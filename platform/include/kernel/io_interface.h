// Device interfaces and the registry keys of a device instance.
#pragma once

#include <kernel/io_device.h>

typedef PWSTR PZZWSTR;

#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

// PASSIVE_LEVEL. Registering the same class and reference string again gives the same link.
// The caller frees SymbolicLinkName with RtlFreeUnicodeString.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName);
// STATUS_OBJECT_NAME_EXISTS when enabling an enabled interface, STATUS_OBJECT_NAME_NOT_FOUND
// when disabling one that is not enabled.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// A multi-string of symbolic links in paged pool, freed with ExFreePool.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid,
                               PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PZZWSTR* SymbolicLinkList);

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// PASSIVE_LEVEL. The device's hardware key or its driver key (optionally the current hardware
// profile's copy) as a kernel handle; DeviceObject must be a PDO.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DevInstRegKey);
