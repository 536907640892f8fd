// The sampling-frequency control: GET_CUR on the audio control interface, SET_CUR on both
// streaming endpoints. The value travels as 3 bytes, least significant first.
#include <atomic>

#include "usb_configuration.h"
#include "usb_streaming.h"

namespace {

constexpr ULONG SupportedRates[] = {44100, 48000, 96000};
constexpr USHORT ClassBlockBytes = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);

// A class request block with its 3 data bytes right after it.
struct SampleRateRequest {
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST Block;
    UCHAR Bytes[SamplingFrequencyBytes];
};

bool IsSupportedRate(ULONG rate) {
    for (ULONG supported : SupportedRates)
        if (rate == supported) return true;
    return false;
}

NTSTATUS SendSamplingFrequency(UsbAudioEngine* engine, SampleRateRequest* request, USHORT function,
                               ULONG flags, UCHAR bRequest, USHORT wIndex) {
    auto* urb = reinterpret_cast<PURB>(&request->Block);
    RtlZeroMemory(&request->Block, sizeof(request->Block));
    UsbBuildVendorRequest(urb, function, ClassBlockBytes, flags, 0, bRequest,
                          SamplingFrequencyControl, wIndex, request->Bytes, nullptr,
                          SamplingFrequencyBytes, nullptr);
    return UsbCallSync(engine, urb, IOCTL_INTERNAL_USB_SUBMIT_URB);
}

}  // namespace

NTSTATUS GetDeviceSampleRate(UsbAudioEngine* engine, PULONG rate) {
    auto* request = static_cast<SampleRateRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SampleRateRequest), UsbConfigurationTag));
    if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(request, sizeof(*request));
    NTSTATUS status = SendSamplingFrequency(engine, request, URB_FUNCTION_CLASS_INTERFACE,
                                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
                                            AudioRequestGetCur, AudioControlInterface);
    if (NT_SUCCESS(status))
        *rate = ULONG(request->Bytes[0]) | ULONG(request->Bytes[1]) << 8 |
                ULONG(request->Bytes[2]) << 16;
    else
        status = STATUS_DEVICE_DATA_ERROR;
    ExFreePoolWithTag(request, UsbConfigurationTag);
    return status;
}

NTSTATUS SetDeviceSampleRate(UsbAudioEngine* engine, ULONG rate) {
    if (!IsSupportedRate(rate)) return STATUS_INVALID_PARAMETER;
    // This block alone comes from untagged pool.
    auto* request = static_cast<SampleRateRequest*>(ExAllocatePool(NonPagedPool, sizeof(SampleRateRequest)));
    if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    const UCHAR bytes[SamplingFrequencyBytes] = {UCHAR(rate), UCHAR(rate >> 8), UCHAR(rate >> 16)};

    // The output endpoint's answer is not used: the input endpoint's decides.
    const UCHAR endpoints[] = {OutputEndpointAddress, InputEndpointAddress};
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (UCHAR endpoint : endpoints) {
        RtlCopyMemory(request->Bytes, bytes, sizeof(bytes));
        status = SendSamplingFrequency(engine, request, URB_FUNCTION_CLASS_ENDPOINT,
                                       USBD_TRANSFER_DIRECTION_OUT, AudioRequestSetCur, endpoint);
    }
    ExFreePool(request);
    if (!NT_SUCCESS(status)) return STATUS_DEVICE_DATA_ERROR;

    // The engine's own copy first: the status block is only ever a copy of it.
    engine->RateInForce = rate;
    if (engine->StatusBlock)
        std::atomic_ref<ULONG>(engine->StatusBlock->SampleRate).store(rate, std::memory_order_relaxed);
    engine->Settings.Params.SampleRate = rate;
    return EngineComputePacketSizes(engine);
}
