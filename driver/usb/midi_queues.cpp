// The MIDI byte queues. The driver has no MIDI transport to the device: written bytes stay
// until the output queue is full, and reads find the input queue empty.
#include "engine_control.h"

VOID MidiPortOpened(UsbAudioEngine* engine, ULONG input) {
    if (!input) {
        engine->MidiOutOpenCount += 1;
        return;
    }
    if (engine->MidiInOpenCount <= 0) {
        engine->MidiInOpenCount = 0;
        RingBufferReset(&engine->MidiInQueue);
    }
    engine->MidiInOpenCount += 1;
}

VOID MidiPortClosed(UsbAudioEngine* engine, ULONG input) {
    if (!input) {
        engine->MidiOutOpenCount -= 1;
        return;
    }
    engine->MidiInOpenCount -= 1;
    if (engine->MidiInOpenCount <= 0) {
        engine->MidiInOpenCount = 0;
        RingBufferReset(&engine->MidiInQueue);
    }
}

ULONG MidiWriteByte(UsbAudioEngine* engine, ULONG, UCHAR byte) {
    if (RingBufferFree(&engine->MidiOutQueue) < 1) return 0;
    RingBufferWrite(&engine->MidiOutQueue, &byte, 1);
    return 1;
}

ULONG MidiReadByte(UsbAudioEngine* engine, ULONG) {
    if (RingBufferUsed(&engine->MidiInQueue) < 1) return MidiQueueEmpty;
    UCHAR byte = 0;
    RingBufferRead(&engine->MidiInQueue, &byte, 1);
    return byte;
}
