#include "usb_interface_copies.h"

PUSBD_INTERFACE_INFORMATION* AllocateInterfaceArray(ULONG count) {
    const SIZE_T bytes = (SIZE_T(count) + 1) * sizeof(PUSBD_INTERFACE_INFORMATION);
    auto* copies = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePoolWithTag(NonPagedPool, bytes, UsbConfigurationTag));
    if (copies) RtlZeroMemory(copies, bytes);
    return copies;
}

VOID EngineFreeInterfaceCopies(UsbAudioEngine* engine) {
    engine->PipeCount = 0;
    RtlZeroMemory(engine->Pipes, sizeof(engine->Pipes));
    PUSBD_INTERFACE_INFORMATION* copies = EngineInterfaceCopies(engine);
    if (!copies) return;
    for (ULONG i = 0; copies[i]; ++i) ExFreePoolWithTag(copies[i], UsbConfigurationTag);
    ExFreePoolWithTag(copies, UsbConfigurationTag);
    SetEngineInterfaceCopies(engine, nullptr);
}

VOID RebuildPipeList(UsbAudioEngine* engine) {
    engine->PipeCount = 0;
    RtlZeroMemory(engine->Pipes, sizeof(engine->Pipes));
    PUSBD_INTERFACE_INFORMATION* copies = EngineInterfaceCopies(engine);
    if (!copies) return;
    for (ULONG i = 0; copies[i]; ++i)
        for (ULONG p = 0; p < copies[i]->NumberOfPipes && engine->PipeCount < EngineMaxPipes; ++p)
            engine->Pipes[engine->PipeCount++] = &copies[i]->Pipes[p];
}
