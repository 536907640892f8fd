#include "usb_streaming.h"

#include <atomic>

#include "audio_device.h"
#include "input_period.h"
#include "output_mixer.h"
#include "sample_convert.h"
#include "usb_configuration.h"

namespace {

constexpr ULONG EndpointDirectionIn = 0x80;
constexpr ULONG StopSettleMs = 10;
constexpr LONGLONG StopWaitTicks = 100 * 10000;  // 100 ms in 100 ns units
constexpr ULONG StopWaitLimit = 40;              // 4 s in all

PKSPIN_LOCK PathLock(UsbAudioEngine* engine, ULONG direction) {
    return direction == OutputStreamDirection ? &engine->OutputLock : &engine->InputLock;
}

ULONG RequestBytes(const UsbAudioEngine* engine, ULONG direction) {
    return direction == OutputStreamDirection ? engine->OutUrbBytes : engine->InUrbBytes;
}

template <typename T>
void Publish(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

// The WDM driver reads its notification sizes in the bus context of the engine's device, once
// the start attached one; AudioDeviceAttachBusContext copies the values computed before.
void PublishForBus(UsbAudioEngine* engine, ULONG direction, ULONG frames) {
    AudioDevice* device = engine->Device;
    AudioBusContext* context =
        device ? __atomic_load_n(&device->BusContext, __ATOMIC_ACQUIRE) : nullptr;
    if (context) BusPublishFrames(context, direction, frames);
}

bool InFlight(UsbRequestContext* request) {
    return std::atomic_ref<ULONG>(request->InFlight).load(std::memory_order_acquire) != 0;
}
void SetInFlight(UsbRequestContext* request, ULONG value) {
    std::atomic_ref<ULONG>(request->InFlight).store(value, std::memory_order_release);
}

// A request leaves its stream for good; the last one wakes a waiting stop.
VOID DropRequest(UsbRequestContext* request) {
    UsbStream* stream = request->Stream;
    SetInFlight(request, 0);
    if (InterlockedDecrement(&stream->Outstanding) == 0)
        KeSetEvent(&stream->NoneOutstanding, IO_NO_INCREMENT, FALSE);
}

VOID Debug(PCSTR text) { DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%s", text); }

// The 44100 Hz phase advances by the request's milliseconds before the request is built and
// wraps after it, so the counter is the milliseconds since the start modulo 10 and every
// crossing of a 10 ms boundary carries the extra frame: 441 frames per 10 ms.
// Under OutputLock.
VOID BuildNextOutputRequest(UsbAudioEngine* engine, UsbRequestContext* request) {
    engine->ExtraFrameCounter += engine->OutPacketsPerUrb;
    BuildIsoUrb(engine, OutputStreamDirection, request);
    if (engine->ExtraFrameCounter >= ExtraFramePeriodMs)
        engine->ExtraFrameCounter -= ExtraFramePeriodMs;
}

bool AnyPacketNotResponding(const struct _URB_ISOCH_TRANSFER& iso) {
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
        if (iso.IsoPacket[i].Status == USBD_STATUS_DEV_NOT_RESPONDING) return true;
    return false;
}

VOID FreeStream(UsbStream* stream) {
    for (UsbRequestContext*& request : stream->Requests) {
        if (!request) continue;
        if (request->Urb) ExFreePoolWithTag(request->Urb, UsbStreamTag);
        if (request->Irp) IoFreeIrp(request->Irp);
        ExFreePoolWithTag(request, UsbStreamTag);
        request = nullptr;
    }
    ExFreePoolWithTag(stream, UsbStreamTag);
}

// Waits, without bound, until a parked stream's last request is back, then frees it.
VOID ReleaseParkedStreams(UsbAudioEngine* engine) {
    for (UsbStream*& stream : engine->ParkedStreams) {
        if (!stream) continue;
        while (InterlockedCompareExchange(&stream->Outstanding, 0, 0) > 0)
            KeWaitForSingleObject(&stream->NoneOutstanding, Executive, KernelMode, FALSE, nullptr);
        FreeStream(stream);
        stream = nullptr;
    }
}

// Stops one stream: no completion resubmits once Stopping is set under the path's lock; the
// requests in flight are cancelled and awaited within the bound. A stream whose requests
// outlive the bound is parked, never freed under them.
VOID StopAndReleaseStream(UsbAudioEngine* engine, UsbStream* stream) {
    KIRQL irql;
    KeAcquireSpinLock(PathLock(engine, stream->Direction), &irql);
    stream->Stopping = 1;
    for (UsbRequestContext* request : stream->Requests) {
        if (!request || !request->Irp) continue;
        RtlZeroMemory(request->TransferBuffer, request->BufferBytes);
        // Only a request still in the stack can be cancelled; a cancelled one comes back
        // failed and drops out without taking this lock.
        if (InFlight(request)) IoCancelIrp(request->Irp);
    }
    KeReleaseSpinLock(PathLock(engine, stream->Direction), irql);

    DelayMilliseconds(StopSettleMs);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -StopWaitTicks;
    for (ULONG waits = 0;
         waits < StopWaitLimit && InterlockedCompareExchange(&stream->Outstanding, 0, 0) > 0;
         ++waits)
        KeWaitForSingleObject(&stream->NoneOutstanding, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&stream->NoneOutstanding);

    if (InterlockedCompareExchange(&stream->Outstanding, 0, 0) > 0) {
        // The requests own buffers in the shared area: a later start or the teardown waits.
        const ULONG d = stream->Direction;
        if (engine->ParkedStreams[d]) ReleaseParkedStreams(engine);
        engine->ParkedStreams[d] = stream;
        return;
    }
    FreeStream(stream);
}

VOID ResubmitLocked(UsbAudioEngine* engine, PIRP irp, UsbRequestContext* request,
                    PIO_COMPLETION_ROUTINE routine) {
    SubmitUrbAsync(engine, irp, request, routine, IOCTL_INTERNAL_USB_SUBMIT_URB);
}

UsbStream* AllocateStream(UsbAudioEngine* engine, ULONG direction) {
    auto* stream = static_cast<UsbStream*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbStream), UsbStreamTag));
    if (!stream) return nullptr;
    RtlZeroMemory(stream, sizeof(*stream));
    stream->Engine = engine;
    stream->Direction = direction;
    stream->Fdo = engine->Fdo;
    KeInitializeEvent(&stream->NoneOutstanding, NotificationEvent, FALSE);
    return stream;
}

VOID ResetRingLocked(WdmAudioRingBuffer* ring) {
    ring->WriterBusy = 1;
    RingBufferReset(ring);
    RingBufferZero(ring);
    ring->WriterBusy = 0;
}

VOID ResetRing(UsbAudioEngine* engine, PKSPIN_LOCK lock, WdmAudioRingBuffer* ring) {
    KIRQL irql;
    KeAcquireSpinLock(lock, &irql);
    ResetRingLocked(ring);
    KeReleaseSpinLock(lock, irql);
    (void)engine;
}

}  // namespace

ULONG EngineCaptureNotificationFrames(const UsbAudioEngine* engine) {
    auto& e = const_cast<UsbAudioEngine&>(*engine);
    if (!std::atomic_ref<ULONG>(e.InFramesValid).load(std::memory_order_acquire))
        return DefaultNotificationFrames;
    return std::atomic_ref<ULONG>(e.InFramesPerPacketMax).load(std::memory_order_relaxed);
}

ULONG EngineRenderNotificationFrames(const UsbAudioEngine* engine) {
    auto& e = const_cast<UsbAudioEngine&>(*engine);
    if (!std::atomic_ref<ULONG>(e.OutUrbFramesValid).load(std::memory_order_acquire))
        return DefaultNotificationFrames;
    return std::atomic_ref<ULONG>(e.OutUrbFrames).load(std::memory_order_relaxed);
}

VOID EnginePublishNotificationFrames(UsbAudioEngine* engine) {
    const auto load = [](ULONG& word) {
        return std::atomic_ref<ULONG>(word).load(std::memory_order_acquire);
    };
    PublishForBus(engine, BusCaptureDirection,
                  load(engine->InFramesValid) ? load(engine->InFramesPerPacketMax)
                                              : BusFramesNotValid);
    PublishForBus(engine, BusRenderDirection,
                  load(engine->OutUrbFramesValid) ? load(engine->OutUrbFrames) : BusFramesNotValid);
}

VOID EngineClearPeakBytes(UsbAudioEngine* engine) {
    if (!engine->StatusBlock) return;
    for (UCHAR& peak : engine->StatusBlock->Peaks)
        std::atomic_ref<UCHAR>(peak).store(0, std::memory_order_relaxed);
}

NTSTATUS EngineComputePacketSizes(UsbAudioEngine* engine) {
    const ULONG rate = engine->RateInForce;
    const ULONG f = rate / 1000;
    // The widths the streams will run with: the alternate settings that the next start
    // selects, not the widths of the streams that ran last.
    const ULONG outWidth = ULONG(engine->OutAltSetting) + 1;
    const ULONG inWidth = ULONG(engine->InAltSetting) + 1;
    engine->OutPacketsPerUrb = engine->CountInForce;
    engine->InPacketsPerUrb = 1;
    engine->OutPacketBytes = outWidth * f * 2;
    engine->OutUrbBytes = engine->OutPacketsPerUrb * engine->OutPacketBytes;
    Publish(engine->InFramesPerPacketMax, f + (rate == Rate44100 ? 4 : 2));
    engine->InPacketBytes = engine->InUrbBytes = inWidth * engine->InFramesPerPacketMax * 2;
    Publish(engine->InFramesValid, ULONG(1));
    PublishForBus(engine, BusCaptureDirection, engine->InFramesPerPacketMax);

    ResetRing(engine, &engine->InputLock, &engine->InputRing);
    KIRQL irql;
    KeAcquireSpinLock(&engine->OutputLock, &irql);
    ResetRingLocked(&engine->AsioPlaybackRing);
    engine->PrimingTarget = (rate == 96000 ? 2 : rate == 48000 ? 1 : 0) +
                            (engine->FramesInForce == EngineMinBufferFrames ? 1 : 0);
    engine->PrimingCount = 0;
    // The routing rings are written by the output path and read by the input path.
    KeAcquireSpinLockAtDpcLevel(&engine->InputLock);
    for (ULONG k = 0; k < EngineRoutingSlots; ++k) {
        if (engine->RoutingRings[k]) ResetRingLocked(engine->RoutingRings[k]);
        WriteRoutingPeriods(engine, k, 0);
    }
    KeReleaseSpinLockFromDpcLevel(&engine->InputLock);
    KeReleaseSpinLock(&engine->OutputLock, irql);
    EngineClearPeakBytes(engine);
    return STATUS_SUCCESS;
}

NTSTATUS BuildIsoUrb(UsbAudioEngine* engine, ULONG direction, UsbRequestContext* request) {
    if (!request || !request->Urb || !request->Stream) return STATUS_INVALID_PARAMETER;
    ULONG packets;
    ULONG length;
    ULONG packetBytes;
    if (direction == InputStreamDirection) {
        packets = engine->InPacketsPerUrb;
        length = engine->InUrbBytes;
        packetBytes = engine->InPacketBytes;
    } else {
        packets = engine->OutPacketsPerUrb;
        length = engine->OutUrbBytes;
        packetBytes = engine->OutPacketBytes;
        ULONG frames = (engine->RateInForce / 1000) * packets;
        if (engine->RateInForce == Rate44100 && engine->ExtraFrameCounter >= ExtraFramePeriodMs) {
            frames += 1;  // the last packet carries 45 frames
            length += 2 * engine->OutBytesPerSample;
        }
        request->Frames = frames;
        Publish(engine->OutUrbFrames, frames);
        Publish(engine->OutUrbFramesValid, ULONG(1));
        PublishForBus(engine, BusRenderDirection, frames);
    }

    PURB urb = request->Urb;
    RtlZeroMemory(urb, IsoUrbBytes(packets));
    auto& iso = urb->UrbIsochronousTransfer;
    urb->UrbHeader.Length = USHORT(IsoUrbBytes(packets));
    urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = request->Stream->Pipe ? request->Stream->Pipe->PipeHandle : nullptr;
    iso.TransferFlags = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP |
                        (direction == InputStreamDirection ? USBD_TRANSFER_DIRECTION_IN : 0);
    iso.TransferBuffer = request->TransferBuffer;
    iso.TransferBufferLength = length;
    iso.TransferBufferMDL = nullptr;
    iso.UrbLink = nullptr;
    iso.NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) iso.IsoPacket[i].Offset = i * packetBytes;
    return STATUS_SUCCESS;
}

NTSTATUS SubmitUrbAsync(UsbAudioEngine* engine, PIRP irp, UsbRequestContext* request,
                        PIO_COMPLETION_ROUTINE completionRoutine, ULONG ioControlCode) {
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = ioControlCode;
    next->Parameters.Others.Argument1 = request->Urb;
    IoSetCompletionRoutine(irp, completionRoutine, request, TRUE, TRUE, TRUE);
    SetInFlight(request, 1);
    return IoCallDriver(engine->LowerDevice, irp);
}

NTSTATUS StreamSubmitNewUrb(UsbAudioEngine* engine, ULONG direction, UsbStream* stream,
                            ULONG index) {
    const ULONG packets =
        direction == OutputStreamDirection ? engine->OutPacketsPerUrb : engine->InPacketsPerUrb;
    auto* request = static_cast<UsbRequestContext*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbRequestContext), UsbStreamTag));
    if (!request) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(request, sizeof(*request));
    request->Index = index;
    request->Stream = stream;
    request->TransferBuffer = engine->UrbBuffers[direction][index];
    request->BufferBytes = RequestBufferBytes;
    request->Urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, IsoUrbBytes(packets), UsbStreamTag));
    request->Irp = request->Urb ? IoAllocateIrp(CCHAR(engine->LowerDevice->StackSize + 1), FALSE)
                                : nullptr;
    if (!request->Irp) {
        if (request->Urb) ExFreePoolWithTag(request->Urb, UsbStreamTag);
        ExFreePoolWithTag(request, UsbStreamTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(request->TransferBuffer, RequestBytes(engine, direction));
    stream->Requests[index] = request;
    if (direction == OutputStreamDirection) {
        // The first round runs the same frame pattern as every later one.
        KIRQL irql;
        KeAcquireSpinLock(&engine->OutputLock, &irql);
        BuildNextOutputRequest(engine, request);
        KeReleaseSpinLock(&engine->OutputLock, irql);
    } else {
        BuildIsoUrb(engine, direction, request);
    }
    InterlockedIncrement(&stream->Outstanding);
    return SubmitUrbAsync(engine, request->Irp, request,
                          direction == OutputStreamDirection ? AsyncOutComplete : AsyncInComplete,
                          IOCTL_INTERNAL_USB_SUBMIT_URB);
}

NTSTATUS StreamStart(UsbAudioEngine* engine, ULONG direction, UsbStream* stream,
                     PUSBD_PIPE_INFORMATION pipe) {
    ResetPipe(engine, pipe->PipeHandle);
    stream->Direction = direction;
    stream->Pipe = pipe;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < EngineRequestsPerDirection; ++i)
        status = StreamSubmitNewUrb(engine, direction, stream, i);
    return status;
}

NTSTATUS AsyncOutComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<UsbRequestContext*>(context);
    UsbStream* stream = request->Stream;
    UsbAudioEngine* engine = stream->Engine;
    const auto& iso = request->Urb->UrbIsochronousTransfer;
    if (!NT_SUCCESS(irp->IoStatus.Status) || request->Urb->UrbHeader.Status == USBD_STATUS_DEVICE_GONE ||
        (iso.ErrorCount && AnyPacketNotResponding(iso))) {
        DropRequest(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KeAcquireSpinLockAtDpcLevel(&engine->OutputLock);
    // A stop that has begun keeps this request: it is never resubmitted after its cancel.
    if (stream->Stopping) {
        KeReleaseSpinLockFromDpcLevel(&engine->OutputLock);
        DropRequest(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Mixed frames are the frames the request carries as rebuilt, not those it just sent.
    BuildNextOutputRequest(engine, request);
    const ULONG frames = request->Frames;
    MixGate(engine, frames);
    ConvertOutputToDevice(engine, request, frames);
    FinishOutputPeriodLocked(engine);
    const bool gateOpen = engine->MixGateOpen != 0;
    ResubmitLocked(engine, irp, request, AsyncOutComplete);
    KeReleaseSpinLockFromDpcLevel(&engine->OutputLock);

    if (gateOpen) FinishOutputPeriod(engine);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS AsyncInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* request = static_cast<UsbRequestContext*>(context);
    UsbStream* stream = request->Stream;
    UsbAudioEngine* engine = stream->Engine;
    auto& iso = request->Urb->UrbIsochronousTransfer;
    if (!NT_SUCCESS(irp->IoStatus.Status)) {
        DropRequest(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (iso.ErrorCount) {
        Debug("USB Common: ");
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "I AsyncInComplete ErrorCount-%d",
                   int(iso.ErrorCount));
        Debug("\n");
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
            const USBD_STATUS packetStatus = iso.IsoPacket[i].Status;
            if (packetStatus >= 0) continue;
            Debug("USB Common: ");
            DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "II AsyncInComplete ErrorPacket[%d] - %X",
                       int(i), unsigned(packetStatus));
            Debug("\n");
            if (packetStatus == USBD_STATUS_DEV_NOT_RESPONDING) {
                DropRequest(request);
                Debug("USB Common: ");
                Debug("III in INPUT \n");
                Debug("\n");
                return STATUS_MORE_PROCESSING_REQUIRED;
            }
        }
    }

    KeAcquireSpinLockAtDpcLevel(&engine->InputLock);
    if (stream->Stopping) {
        KeReleaseSpinLockFromDpcLevel(&engine->InputLock);
        DropRequest(request);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CompactInputPackets(engine, request->TransferBuffer, iso.NumberOfPackets, iso.IsoPacket);
    ProcessInputPeriod(engine);
    BuildIsoUrb(engine, InputStreamDirection, request);
    ResubmitLocked(engine, irp, request, AsyncInComplete);
    KeReleaseSpinLockFromDpcLevel(&engine->InputLock);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS EngineStartStreamingLocked(UsbAudioEngine* engine) {
    if (engine->OutStream || engine->InStream) return STATUS_INVALID_PARAMETER;
    ReleaseParkedStreams(engine);

    for (ULONG k = 0; k < EngineRoutingSlots; ++k) WriteRoutingPeriods(engine, k, 0);
    KIRQL irql;
    KeAcquireSpinLock(&engine->OutputLock, &irql);
    engine->MixGateOpen = 0;
    engine->ExtraFrameCounter = 0;
    engine->PrimingCount = 0;
    KeReleaseSpinLock(&engine->OutputLock, irql);
    KeAcquireSpinLock(&engine->InputLock, &irql);
    engine->AsioHalfIndex = 0;
    KeReleaseSpinLock(&engine->InputLock, irql);
    Publish(engine->OutUrbFramesValid, ULONG(0));
    PublishForBus(engine, BusRenderDirection, BusFramesNotValid);
    if (engine->StatusBlock) Publish(engine->StatusBlock->AsioIdleCount, ULONG(0));

    PUSBD_PIPE_INFORMATION inPipe = nullptr;
    PUSBD_PIPE_INFORMATION outPipe = nullptr;
    for (ULONG i = 0; i < engine->PipeCount && i < EngineMaxPipes; ++i) {
        PUSBD_PIPE_INFORMATION pipe = engine->Pipes[i];
        if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous) continue;
        if (pipe->EndpointAddress & EndpointDirectionIn) {
            if (!inPipe) inPipe = pipe;
        } else if (!outPipe) {
            outPipe = pipe;
        }
    }
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    bool startOutput = outPipe != nullptr;

    if (inPipe) {
        ResetRing(engine, &engine->InputLock, &engine->InputRing);
        UsbStream* stream = AllocateStream(engine, InputStreamDirection);
        if (!stream) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            startOutput = false;
        } else {
            status = StreamStart(engine, InputStreamDirection, stream, inPipe);
            if (!NT_SUCCESS(status) ||
                InterlockedCompareExchange(&stream->Outstanding, 0, 0) == 0) {
                StopAndReleaseStream(engine, stream);
                startOutput = false;
            } else {
                engine->InStream = stream;
                if (!outPipe) engine->Streaming = 1;
            }
        }
    }

    if (startOutput) {
        ResetRing(engine, &engine->OutputLock, &engine->AsioPlaybackRing);
        UsbStream* stream = AllocateStream(engine, OutputStreamDirection);
        if (!stream) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            status = StreamStart(engine, OutputStreamDirection, stream, outPipe);
            if (!NT_SUCCESS(status)) {
                StopAndReleaseStream(engine, stream);
                EngineStopStreamingLocked(engine);
            } else {
                engine->OutStream = stream;
                engine->Streaming = 1;
            }
        }
    }
    EngineClearPeakBytes(engine);
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

NTSTATUS EngineStopStreamingLocked(UsbAudioEngine* engine) {
    EngineClearPeakBytes(engine);
    if (InterlockedExchange(&engine->StopInProgress, 1)) return STATUS_PENDING;
    for (UsbStream** slot : {&engine->OutStream, &engine->InStream}) {
        UsbStream* stream = *slot;
        if (!stream) continue;
        StopAndReleaseStream(engine, stream);
        *slot = nullptr;
    }
    InterlockedExchange(&engine->StopInProgress, 0);
    return STATUS_SUCCESS;
}

NTSTATUS EngineStartStreaming(UsbAudioEngine* engine) {
    EngineLockReconfiguration(engine, "EngineStartStreaming");
    const NTSTATUS status = EngineStartStreamingLocked(engine);
    EngineUnlockReconfiguration(engine);
    return status;
}

NTSTATUS EngineStopStreaming(UsbAudioEngine* engine) {
    EngineClearPeakBytes(engine);
    // Tested before the mutex: a second stop returns at once instead of queueing behind it.
    if (InterlockedCompareExchange(&engine->StopInProgress, 0, 0)) return STATUS_PENDING;
    EngineLockReconfiguration(engine, "EngineStopStreaming");
    const NTSTATUS status = EngineStopStreamingLocked(engine);
    EngineUnlockReconfiguration(engine);
    return status;
}

VOID EngineReleaseParkedStreams(UsbAudioEngine* engine) { ReleaseParkedStreams(engine); }
