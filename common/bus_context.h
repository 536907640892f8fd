// What the bus interface's DispatchContext points at: a small record that the USB driver's
// FDO owns for as long as its child exists. It names the device object that serves the bus
// calls, or none while the parent is stopped or gone, so that a WDM driver still holding the
// interface after a stop or a surprise removal calls into a harmless no-op, never into freed
// memory.
//
// It also carries the two frame counts that the USB driver's engine publishes for the WDM
// driver's notification sizes, which the WDM driver reads directly (no bus code): for capture
// the most frames one input packet may carry, for render the frames of the output request
// built last. Each is one word, 0 while it is not valid (before the engine computed it, and
// once the device is gone), so a reader at any IRQL sees a whole value without a lock.
#pragma once

#include <cstddef>

#include <ntdef.h>

#include <common/record_layout.h>

struct AudioBusContext {
    PVOID volatile Device;  // the USB driver's current device object, null while there is none
    volatile ULONG CaptureFrames;  // published; 0 = not valid
    volatile ULONG RenderFrames;   // published; 0 = not valid
};

static_assert(offsetof(AudioBusContext, Device) == 0);
static_assert(offsetof(AudioBusContext, CaptureFrames) == ByPointerWidth(8, 4));
static_assert(offsetof(AudioBusContext, RenderFrames) == ByPointerWidth(12, 8));
static_assert(sizeof(AudioBusContext) == ByPointerWidth(16, 12));

// A published count that is not valid.
constexpr ULONG BusFramesNotValid = 0;
// What the WDM driver's streams use while a count is not valid.
constexpr ULONG BusDefaultNotificationFrames = 4;
// The directions of the counts: a WDM stream's Direction (0 render, 1 capture).
constexpr ULONG BusRenderDirection = 0;
constexpr ULONG BusCaptureDirection = 1;

namespace bus_context_detail {
inline volatile ULONG* FramesWord(AudioBusContext* context, ULONG direction) {
    return direction == BusCaptureDirection ? &context->CaptureFrames : &context->RenderFrames;
}
}  // namespace bus_context_detail

// The published frames of `direction` (BusRenderDirection or BusCaptureDirection), or
// BusFramesNotValid; a null context has none. Any IRQL.
inline ULONG BusPublishedFrames(const AudioBusContext* context, ULONG direction) {
    if (!context) return BusFramesNotValid;
    auto* words = const_cast<AudioBusContext*>(context);
    return __atomic_load_n(bus_context_detail::FramesWord(words, direction), __ATOMIC_RELAXED);
}

// The WDM driver's period frames: the published count, or BusDefaultNotificationFrames while
// it is not valid.
inline ULONG BusNotificationFrames(const AudioBusContext* context, ULONG direction) {
    const ULONG frames = BusPublishedFrames(context, direction);
    return frames != BusFramesNotValid ? frames : BusDefaultNotificationFrames;
}

// The USB driver's side: publishes `frames` (BusFramesNotValid withdraws the count). Any IRQL.
inline void BusPublishFrames(AudioBusContext* context, ULONG direction, ULONG frames) {
    __atomic_store_n(bus_context_detail::FramesWord(context, direction), frames, __ATOMIC_RELAXED);
}

// Both counts not valid: the device behind the context is gone.
inline void BusWithdrawFrames(AudioBusContext* context) {
    BusPublishFrames(context, BusRenderDirection, BusFramesNotValid);
    BusPublishFrames(context, BusCaptureDirection, BusFramesNotValid);
}
