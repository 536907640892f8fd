// The whole stack on the machine for end-to-end tests: the USB driver's module from the
// machine's driver table on the simulated interface, this driver on its child, and a panel
// process whose request 3/4 at open starts the streams.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <audio_interface.h>
#include <common/device_request.h>
#include <machine/machine.h>

#include "adapter.h"
#include "io/io_manager.h"
#include "ks_sim.h"
#include "objects/object_manager.h"
#include "pnp/pnp_manager.h"

namespace wdm_test {

inline const std::wstring kChildId = L"QDR\\KZ5WDM_01";
inline const std::wstring kWave = L"QDR_Wave1";
inline constexpr ULONG kRenderPin = 0, kCapturePin = 2;

struct MachineStack {
    // The streams start with periods of `bufferFrames` frames.
    explicit MachineStack(ULONG bufferFrames) {
        sim::ks::ResetFaults();
        sim::pnp::RegisterDriver(kChildId, L"KZ5WDM", DriverEntry);
        EXPECT_EQ(machine.InstallDriverModules(), STATUS_SUCCESS);
        usb = std::make_unique<sim::device::AudioInterface>();
        machine.Plug(*usb);
        panel = sim::ps::CreateProcess("panel");
        EXPECT_EQ(PanelRequest(bufferFrames), STATUS_SUCCESS);
        machine.RunFor(20);
    }
    ~MachineStack() {
        if (panel) {
            sim::ps::EndProcess(panel);
            ObDereferenceObject(panel);
        }
        usb.reset();
        sim::ks::ResetFaults();
    }
    MachineStack(const MachineStack&) = delete;
    MachineStack& operator=(const MachineStack&) = delete;

    // Request 3/4 as the panel sends it when it opens the device: starts the streams.
    NTSTATUS PanelRequest(ULONG frames) {
        auto interfaces = sim::io::EnabledInterfaces(DeviceInterfaceGuid);
        if (interfaces.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
        KAPC_STATE state;
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(panel), &state);
        HANDLE device = nullptr;
        NTSTATUS status = sim::io::OpenDevicePath(interfaces[0].symbolicLink, GENERIC_READ | GENERIC_WRITE, &device);
        if (NT_SUCCESS(status)) {
            DeviceRequest request;
            std::memset(&request, 0, sizeof(request));
            request.Group = DeviceRequestGroup::Panel;
            request.Code = DeviceRequestCode::PanelSetBufferFrames;
            request.BufferFrames = frames;
            request.Force = 1;
            IO_STATUS_BLOCK io{};
            status = sim::io::DeviceIoControlFile(device, IOCTL_DEVICE_REQUEST, &request, sizeof(request), &request,
                                                  sizeof(request), &io);
            ZwClose(device);
        }
        KeUnstackDetachProcess(&state);
        return status;
    }

    sim::Machine machine;
    std::unique_ptr<sim::device::AudioInterface> usb;
    PEPROCESS panel = nullptr;
};

}  // namespace wdm_test
