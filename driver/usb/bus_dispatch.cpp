// The entry of the bus interface's Dispatch. DispatchContext is the FDO's bus context, which
// lives as long as the child; the device object it names is reached only through the FDO's
// rundown, so a call during or after the device's release is a harmless no-op.
#include "bus_codes.h"
#include "device_extension.h"

VOID NTAPI AudioBusDispatch(PVOID DispatchContext, ULONG Code, BusParams* Params) {
    // The caller's contract, checked before anything is held: a broken one takes nothing.
    NT_ASSERT(KeGetCurrentIrql() == PASSIVE_LEVEL || !BusCodeNeedsPassiveLevel(Code, Params));
    FdoExtension* fdo =
        CONTAINING_RECORD(static_cast<AudioBusContext*>(DispatchContext), FdoExtension, BusContext);
    // Never blocks: bus calls may come at DISPATCH_LEVEL.
    AudioDevice* device = AcquireAudioDevice(fdo);
    if (!device) return;

    BusDispatchCode(device, Code, Params);

    ReleaseAudioDevice(fdo);
}
