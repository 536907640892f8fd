// The machine the front end runs: the kernel (against wall time unless told otherwise), both
// driver modules from the driver table, the simulated interface plugged in, and a panel-like
// process that opens the driver's interface with kernel32, starts the streams as the panel does
// when it opens the device (3/4) and keeps the status block mapped (3/3) for the peak levels.
#pragma once

#include <memory>
#include <string>

#include <wdm.h>
#include <windows.h>

#include <audio_interface.h>
#include <common/device_request.h>
#include <common/status_block.h>
#include <machine/machine.h>

namespace sim::frontend {

inline constexpr wchar_t kWaveFilter[] = L"QDR_Wave1";
inline constexpr ULONG kPanelBufferFrames = 256;

class MachineSession {
public:
    MachineSession() = default;
    ~MachineSession();
    MachineSession(const MachineSession&) = delete;
    MachineSession& operator=(const MachineSession&) = delete;

    // Boots and plugs; false with `error` for the user when any step fails.
    bool Start(bool wallClock, std::string& error);

    sim::Machine& Machine() { return *machine_; }
    sim::device::AudioInterface& Interface() { return *usb_; }
    // The panel process's view of the status block (valid while the session lives).
    const volatile DriverStatusBlock* Status() const { return status_; }

private:
    bool OpenDeviceAsPanel(std::string& error);
    bool Send(DeviceRequest& request, const char* what, std::string& error);

    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::device::AudioInterface> usb_;
    PEPROCESS panel_ = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    const volatile DriverStatusBlock* status_ = nullptr;
};

// The interface path as SetupAPI hands it to a program: the first enabled interface of the
// driver's class; empty when there is none.
std::wstring DeviceInterfacePath();

}  // namespace sim::frontend
