// The engine's conversation with the device over its default control pipe: descriptors, the
// configuration and the streaming interfaces' alternate settings, pipe resets, and the
// sampling frequency (USB Audio Class 1.0 GET_CUR / SET_CUR). Every routine sends URBs to
// the engine's LowerDevice and waits for them, so all of them run at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

#include "usb_audio_engine.h"

// Descriptor copies, interface copies and request blocks.
constexpr ULONG UsbConfigurationTag = '5xvQ';  // shown as "Qvx5"

// Which recipient a descriptor read addresses.
constexpr ULONG DescriptorFromDevice = 0;
constexpr ULONG DescriptorFromInterface = 1;
constexpr ULONG DescriptorFromEndpoint = 2;

// The device's layout.
constexpr UCHAR AudioControlInterface = 0;    // answers the sampling-frequency read
constexpr UCHAR FallbackInterface = 1;        // selected when the input interface fails
constexpr UCHAR InputStreamingInterface = 2;  // isochronous IN 0x82
constexpr UCHAR OutputStreamingInterface = 3; // isochronous OUT 0x03
constexpr UCHAR InputEndpointAddress = 0x82;
constexpr UCHAR OutputEndpointAddress = 0x03;
constexpr UCHAR IdleAltSetting = 0;      // no bandwidth
constexpr UCHAR AltSetting16Bit = 1;     // 2 bytes per sample
constexpr UCHAR AltSetting24Bit = 2;     // 3 bytes per sample

// Audio class requests of the sampling-frequency control.
constexpr UCHAR AudioRequestSetCur = 0x01;
constexpr UCHAR AudioRequestGetCur = 0x81;
constexpr USHORT SamplingFrequencyControl = 0x0100;
constexpr ULONG SamplingFrequencyBytes = 3;

constexpr ULONG DeviceDescriptorRetries = 2;  // 3 attempts
constexpr ULONG ConfigurationHeaderBytes = 9;

// Sends `urb` down with `ioControlCode` and waits for it. A null URB: STATUS_UNSUCCESSFUL.
NTSTATUS UsbCallSync(UsbAudioEngine* engine, PURB urb, ULONG ioControlCode);

// Reads `length` bytes of a descriptor into a new pool copy (*copy; the caller frees it with
// ExFreePool). `selector`: DescriptorFromDevice, ...FromInterface or ...FromEndpoint.
NTSTATUS GetDescriptor(UsbAudioEngine* engine, ULONG selector, UCHAR descriptorType, UCHAR index,
                       USHORT languageId, ULONG retries, ULONG length, PVOID* copy);

// DeviceDescriptor and the whole ConfigDescriptor.
NTSTATUS ReadDeviceDescriptors(UsbAudioEngine* engine);

// Alternate setting 0 of every interface, ended by a null entry; pool, freed with ExFreePool.
// Null when the configuration does not hold bNumInterfaces interfaces.
PUSBD_INTERFACE_LIST_ENTRY BuildInterfaceList(PUSB_CONFIGURATION_DESCRIPTOR configDescriptor);

NTSTATUS SelectConfiguration(UsbAudioEngine* engine);
NTSTATUS UnconfigureDevice(UsbAudioEngine* engine);
VOID EngineFreeDescriptors(UsbAudioEngine* engine);

NTSTATUS SelectInterface(UsbAudioEngine* engine, UCHAR interfaceNumber, UCHAR alternateSetting);

// Selects OutAltSetting on the output interface and InAltSetting on the input interface and
// sets the sample widths from them. Refused while a stream is registered.
NTSTATUS SelectStreamingAlternateSettings(UsbAudioEngine* engine);

NTSTATUS ResetPipe(UsbAudioEngine* engine, USBD_PIPE_HANDLE pipeHandle);

// *rate is left alone when the device does not answer.
NTSTATUS GetDeviceSampleRate(UsbAudioEngine* engine, PULONG rate);
// On success stores the rate in force and recomputes the request geometry.
NTSTATUS SetDeviceSampleRate(UsbAudioEngine* engine, ULONG rate);

// Busy wait: 10 x n stalls of 100 microseconds.
VOID DelayMilliseconds(ULONG n);

// Interfaces is a null-ended pool array of pointers to the interface copies, in interface order.
inline PUSBD_INTERFACE_INFORMATION* EngineInterfaceCopies(UsbAudioEngine* engine) {
    return reinterpret_cast<PUSBD_INTERFACE_INFORMATION*>(engine->Interfaces);
}
inline VOID SetEngineInterfaceCopies(UsbAudioEngine* engine, PUSBD_INTERFACE_INFORMATION* copies) {
    engine->Interfaces = reinterpret_cast<decltype(engine->Interfaces)>(copies);
}
