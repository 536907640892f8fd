// Power IRPs of the FDO and of the child. The FDO's set and query IRPs run through one
// table-driven machine; the driver does nothing to its streams on power changes (the WDM
// driver stops its engine when its own device leaves D0).
#include "power.h"

namespace {

// The steps of the machine, in the order of its action table. A step does its work and names
// the next one, or Return when the run is over.
enum class Step : UCHAR {
    None,                  // a cell the flow never reaches
    Begin,                 // new IRP: pending, the machine's remove lock, which flow
    ChooseDeviceFlow,      // D-IRP: up or down, set or query
    PassDown,              // the IRP goes to the lower driver
    SystemUpBelowDone,     // S-IRP for more power back from below
    SystemDownBelowDone,   // S-IRP for less or equal power back from below
    ChooseDeviceState,     // the D-state for the new S-state
    RequestDeviceIrp,
    Finish,                // start the next power IRP, complete, give the lock back
    FreeContext,
    SystemUpDeviceDone,    // the D0 IRP for a system power-up completed
    SystemDownDeviceDone,  // the D-IRP before a system power-down completed
    DeviceUpBelowDone,
    DeviceDown,
    DeviceDownRecord,
    DeviceUpFinished,
    QueryUpBelowDone,
    QueryDown,
    QueryDownBelowDone,
    Return,
};

// The locals of one run: what the run returns to its caller (the dispatch routine, the
// completion routine or the D-IRP callback). Never kept in the context, which another run
// nested inside a call of this one may already have freed.
struct PowerRun {
    ULONG Event;
    NTSTATUS Result;
};

using StepRoutine = Step (*)(PowerContext*, PowerRun&);

PIO_STACK_LOCATION StackOf(const PowerContext* context) {
    return IoGetCurrentIrpStackLocation(context->Irp);
}
UCHAR MinorOf(const PowerContext* context) { return StackOf(context)->MinorFunction; }
BOOLEAN IsSet(const PowerContext* context) { return MinorOf(context) == IRP_MN_SET_POWER; }
ULONG NewSystemState(const PowerContext* context) {
    return StackOf(context)->Parameters.Power.State.SystemState;
}
ULONG NewDeviceState(const PowerContext* context) {
    return StackOf(context)->Parameters.Power.State.DeviceState;
}

VOID RecordDevicePowerState(FdoExtension* fdo, ULONG state) {
    fdo->DevicePowerState = state;
    POWER_STATE power;
    power.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
    PoSetPowerState(fdo->Self, DevicePowerState, power);
}

Step Begin(PowerContext* context, PowerRun& run) {
    IoMarkIrpPending(context->Irp);
    run.Result = STATUS_PENDING;
    NTSTATUS status = AcquireRemoveLock(&context->Fdo->RemoveLock);
    if (!NT_SUCCESS(status)) {  // removal began since the dispatch routine took the lock
        context->Status = status;
        return Step::Finish;
    }
    context->HoldsRemoveLock = TRUE;
    if (StackOf(context)->Parameters.Power.Type == DevicePowerState) {
        context->State = PowerMachineState::DeviceIrp;
        return Step::ChooseDeviceFlow;
    }
    if (NewSystemState(context) >= context->Fdo->SystemPowerState) {
        context->State = PowerMachineState::SystemDownDeviceRequested;
        return Step::ChooseDeviceState;
    }
    context->State = PowerMachineState::SystemUpPassedDown;
    return Step::PassDown;
}

Step ChooseDeviceFlow(PowerContext* context, PowerRun&) {
    const BOOLEAN morePower = NewDeviceState(context) < context->Fdo->DevicePowerState;
    if (IsSet(context)) {
        if (!morePower) return Step::DeviceDown;
        context->State = PowerMachineState::DeviceUpPassedDown;
        return Step::PassDown;
    }
    if (!morePower) return Step::QueryDown;
    context->State = PowerMachineState::DeviceQueryUpPassedDown;
    return Step::PassDown;
}

Step PassDown(PowerContext* context, PowerRun&) {
    PIRP irp = context->Irp;
    PDEVICE_OBJECT lower = context->Fdo->LowerDevice;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, PowerIrpCompletion, context, TRUE, TRUE, TRUE);
    // The completion may run inside this call and free the context; the run returns what it
    // decided before.
    PoCallDriver(lower, irp);
    return Step::Return;
}

Step SystemUpBelowDone(PowerContext* context, PowerRun& run) {
    if (!NT_SUCCESS(context->Status)) return Step::Finish;
    if (IsSet(context)) context->Fdo->SystemPowerState = NewSystemState(context);
    context->State = PowerMachineState::SystemUpDeviceRequested;
    run.Result = STATUS_MORE_PROCESSING_REQUIRED;  // the S-IRP waits for its D-IRP
    return Step::ChooseDeviceState;
}

Step SystemDownBelowDone(PowerContext* context, PowerRun&) {
    if (IsSet(context)) context->Fdo->SystemPowerState = NewSystemState(context);
    return Step::Finish;
}

Step ChooseDeviceState(PowerContext* context, PowerRun&) {
    const ULONG system = NewSystemState(context);
    if (system == PowerSystemWorking) {
        context->DeviceState = PowerDeviceD0;
    } else {
        // At least D3: the larger (less powered) of the capabilities' state and D3.
        const ULONG deepest = PowerDeviceD3;
        const ULONG mapped = system < POWER_SYSTEM_MAXIMUM ? ULONG(context->Fdo->Capabilities.DeviceState[system])
                                                            : deepest;
        context->DeviceState = mapped > deepest ? mapped : deepest;
    }
    context->DeviceMinor = MinorOf(context);
    return Step::RequestDeviceIrp;
}

Step RequestDeviceIrp(PowerContext* context, PowerRun&) {
    POWER_STATE state;
    state.DeviceState = static_cast<DEVICE_POWER_STATE>(context->DeviceState);
    const LONG machineState = context->State;
    NTSTATUS status = PoRequestPowerIrp(context->Fdo->Pdo, context->DeviceMinor, state,
                                        DeviceIrpCompletion, context, nullptr);
    // Sent: the callback owns the context now and may have freed it.
    if (NT_SUCCESS(status)) return Step::Return;
    // Not sent: the request failed as a D-IRP that completed with the failure would.
    context->Status = status;
    return machineState == PowerMachineState::SystemDownDeviceRequested ? Step::SystemDownDeviceDone
                                                                        : Step::SystemUpDeviceDone;
}

Step Finish(PowerContext* context, PowerRun& run) {
    PIRP irp = context->Irp;
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = context->Status;
    if (run.Event == PowerEvent::IrpCompleted)
        run.Result = context->Status;  // the completion goes on upward
    else
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    if (context->HoldsRemoveLock) {
        context->HoldsRemoveLock = FALSE;
        ReleaseRemoveLock(&context->Fdo->RemoveLock);  // the FDO may go from here on
    }
    return Step::FreeContext;
}

Step FreeContext(PowerContext* context, PowerRun&) {
    context->State = PowerMachineState::Finished;
    ExFreePoolWithTag(context, PowerContextTag);
    return Step::Return;
}

// A system set-power never fails for its D-IRP: the S-IRP succeeded below, and the system
// changes state whether or not the device followed. A query answers with the D-IRP's status.
Step SystemUpDeviceDone(PowerContext* context, PowerRun&) {
    if (IsSet(context)) context->Status = STATUS_SUCCESS;
    return Step::Finish;
}

// Likewise a system set-power goes down even when its D-IRP failed; a query stops here.
Step SystemDownDeviceDone(PowerContext* context, PowerRun&) {
    if (!NT_SUCCESS(context->Status) && !IsSet(context)) return Step::Finish;
    context->State = PowerMachineState::SystemDownPassedDown;
    return Step::PassDown;
}

// More power: the device has it only once the stack below succeeded.
Step DeviceUpBelowDone(PowerContext* context, PowerRun&) {
    if (!NT_SUCCESS(context->Status) || !IsSet(context)) return Step::Finish;
    context->SavedDeviceState = context->Fdo->DevicePowerState;
    RecordDevicePowerState(context->Fdo, NewDeviceState(context));
    return Step::DeviceUpFinished;
}

Step DeviceDown(PowerContext*, PowerRun&) { return Step::DeviceDownRecord; }

// Less power: recorded before the stack below turns the device down.
Step DeviceDownRecord(PowerContext* context, PowerRun&) {
    context->State = PowerMachineState::DeviceDownPassedDown;
    const ULONG state = NewDeviceState(context);
    if (state > context->Fdo->DevicePowerState) RecordDevicePowerState(context->Fdo, state);
    return Step::PassDown;
}

Step DeviceUpFinished(PowerContext*, PowerRun&) { return Step::Finish; }
Step QueryUpBelowDone(PowerContext*, PowerRun&) { return Step::Finish; }

Step QueryDown(PowerContext* context, PowerRun&) {
    context->State = PowerMachineState::DeviceQueryDownPassedDown;
    return Step::PassDown;
}

Step QueryDownBelowDone(PowerContext*, PowerRun&) { return Step::Finish; }

// Indexed by Step.
constexpr StepRoutine kSteps[] = {
    nullptr,           Begin,           ChooseDeviceFlow,   PassDown,           SystemUpBelowDone,
    SystemDownBelowDone, ChooseDeviceState, RequestDeviceIrp, Finish,           FreeContext,
    SystemUpDeviceDone, SystemDownDeviceDone, DeviceUpBelowDone, DeviceDown,     DeviceDownRecord,
    DeviceUpFinished,  QueryUpBelowDone, QueryDown,         QueryDownBelowDone,
};
static_assert(sizeof(kSteps) / sizeof(kSteps[0]) == static_cast<size_t>(Step::Return));

// The first step of each (state, event) cell.
struct Cells {
    Step ForEvent[PowerEvent::Count];  // NewIrp, IrpCompleted, DeviceIrpCompleted
};
constexpr Step _ = Step::None;
constexpr Cells kTransitions[PowerMachineState::Count] = {
    /* 0 new */                         {{Step::Begin, _, _}},
    /* 1 system up passed down */       {{_, Step::SystemUpBelowDone, _}},
    /* 2 system up, D-IRP requested */  {{_, _, Step::SystemUpDeviceDone}},
    /* 3 system down, D-IRP requested */{{_, _, Step::SystemDownDeviceDone}},
    /* 4 system down passed down */     {{_, Step::SystemDownBelowDone, _}},
    /* 5 device up passed down */       {{_, Step::DeviceUpBelowDone, _}},
    /* 6 device down passed down */     {{_, Step::Finish, _}},
    /* 7 unused */                      {{_, _, _}},
    /* 8 unused */                      {{_, _, _}},
    /* 9 query up passed down */        {{_, Step::QueryUpBelowDone, _}},
    /* 10 query down passed down */     {{_, Step::QueryDownBelowDone, _}},
    /* 11 device IRP */                 {{_, _, Step::ChooseDeviceFlow}},  // Begin runs it directly
    /* 12 finished */                   {{_, _, _}},
};

}  // namespace

NTSTATUS PowerStateMachine(PowerContext* context, ULONG event) {
    if (event >= PowerEvent::Count || context->State < 0 || context->State >= PowerMachineState::Count)
        return STATUS_UNSUCCESSFUL;
    Step step = kTransitions[context->State].ForEvent[event];
    if (step == Step::None) return STATUS_UNSUCCESSFUL;
    PowerRun run{event, event == PowerEvent::NewIrp ? STATUS_PENDING : STATUS_SUCCESS};
    while (step != Step::Return) step = kSteps[static_cast<size_t>(step)](context, run);
    return run.Result;
}

NTSTATUS PowerIrpCompletion(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* context = static_cast<PowerContext*>(Context);
    context->Status = Irp->IoStatus.Status;
    return PowerStateMachine(context, PowerEvent::IrpCompleted);
}

VOID DeviceIrpCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID Context, PIO_STATUS_BLOCK IoStatus) {
    auto* context = static_cast<PowerContext*>(Context);
    context->Status = IoStatus->Status;
    PowerStateMachine(context, PowerEvent::DeviceIrpCompleted);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IsChildDevice(DeviceObject) ? PdoDispatchPower(DeviceObject, Irp)
                                       : FdoDispatchPower(DeviceObject, Irp);
}

namespace {

NTSTATUS CompletePowerIrp(PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS FdoDispatchPower(PDEVICE_OBJECT Fdo, PIRP Irp) {
    FdoExtension* fdo = FdoExtensionOf(Fdo);
    NTSTATUS status = AcquireRemoveLock(&fdo->RemoveLock);
    if (!NT_SUCCESS(status)) return CompletePowerIrp(Irp, status);

    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER) {
        auto* context = static_cast<PowerContext*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), PowerContextTag));
        if (!context) {
            status = CompletePowerIrp(Irp, STATUS_INSUFFICIENT_RESOURCES);
        } else {
            RtlZeroMemory(context, sizeof(*context));
            context->Fdo = fdo;
            context->Irp = Irp;
            context->State = PowerMachineState::New;
            status = PowerStateMachine(context, PowerEvent::NewIrp);
        }
    } else {
        PoStartNextPowerIrp(Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        status = PoCallDriver(fdo->LowerDevice, Irp);
    }
    // The machine holds its own acquisition for as long as it works on the IRP.
    ReleaseRemoveLock(&fdo->RemoveLock);
    return status;
}

NTSTATUS PdoDispatchPower(PDEVICE_OBJECT Child, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = Irp->IoStatus.Status;  // power sequence and the rest keep theirs
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        status = STATUS_NOT_SUPPORTED;
        break;
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(Child, DevicePowerState, stack->Parameters.Power.State);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_POWER:
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    return CompletePowerIrp(Irp, status);
}
