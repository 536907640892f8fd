// The engine's control operations: channel states, the reconfigurations (stop the streams,
// change the values, recompute the geometry, select the alternate settings, start again),
// the accessors of the channel tables and the status block, and the MIDI byte queues.
//
// The reconfigurations run at PASSIVE_LEVEL and take the engine's ReconfigMutex once, at
// their outer entry. Channel-state changes and buffer clears may come at DISPATCH_LEVEL and
// use the path spin locks only.
#pragma once

#include <wdm.h>

#include "usb_audio_engine.h"

NTSTATUS EngineSetChannelState(UsbAudioEngine* engine, ULONG client, ULONG direction,
                               ULONG channel, ULONG on);
NTSTATUS EnginePrepareOrStop(UsbAudioEngine* engine, ULONG on);
// EnginePrepareOrStop(0) of an engine found with no channel started. Channels come on without
// the mutex (a WDM stream's start may come at DISPATCH_LEVEL): when one came on while the
// streams stopped, the streams that ran are started again for it.
NTSTATUS EngineStopIdle(UsbAudioEngine* engine);
NTSTATUS EngineSetSampleRate(UsbAudioEngine* engine, ULONG rate, ULONG formatFlag);
NTSTATUS EngineChangeSampleRate(UsbAudioEngine* engine, ULONG rate);
VOID EngineSetNonPcmFlag(UsbAudioEngine* engine, ULONG flag);
NTSTATUS EngineSetBufferFrames(UsbAudioEngine* engine, ULONG frames);
NTSTATUS EngineSetBufferCount(UsbAudioEngine* engine, ULONG count);
NTSTATUS EngineResyncClock(UsbAudioEngine* engine);
VOID EngineStopAndIdle(UsbAudioEngine* engine);
NTSTATUS EngineClearBuffers(UsbAudioEngine* engine);
NTSTATUS ClearChannelBuffers(UsbAudioEngine* engine, ULONG client, ULONG direction, ULONG channel);
NTSTATUS SelectIdleAlternateSettings(UsbAudioEngine* engine);

ULONG IsChannelActive(const UsbAudioEngine* engine, ULONG client, ULONG direction, ULONG channel);
ULONG AnyChannelActive(const UsbAudioEngine* engine);
ULONG IsAsioClientActive(const UsbAudioEngine* engine);

// SetChannelTableEntry under the lock of the path that reads the entry (input entries: the
// input path; output entries: the ASIO output copy): once it returns, no completion uses the
// previous buffer. What the bus and the ASIO requests call.
VOID EngineSetChannelTableEntry(UsbAudioEngine* engine, ULONG client, ULONG direction,
                                ULONG channel, ULONG half, PVOID samples, LONG stride,
                                PUCHAR end);
// Stores or clears a WDM ring. Once it returns, no completion uses the previous ring.
VOID SetClientRing(UsbAudioEngine* engine, ULONG client, ULONG direction, ULONG channel,
                   WdmAudioRingBuffer* ring);

ULONG GetStatusBufferFrames(const UsbAudioEngine* engine);
ULONG GetStatusSampleRate(const UsbAudioEngine* engine, ULONG rate);
VOID EngineSetFormatBits(UsbAudioEngine* engine, ULONG bits);
VOID ClearPeakBytes(DriverStatusBlock* status);

// MIDI byte queues; `port` selects nothing (one queue per direction).
constexpr ULONG MidiQueueEmpty = 0xFFFFFFFF;
VOID MidiPortOpened(UsbAudioEngine* engine, ULONG input);
VOID MidiPortClosed(UsbAudioEngine* engine, ULONG input);
ULONG MidiWriteByte(UsbAudioEngine* engine, ULONG port, UCHAR byte);
ULONG MidiReadByte(UsbAudioEngine* engine, ULONG port);
