#include "machine_session.h"

#include <cstdio>
#include <cstring>

#include <common/device_request.h>

#include "io/io_manager.h"
#include "ks_sim.h"
#include "objects/object_manager.h"
#include "pnp/pnp_manager.h"

namespace sim::frontend {

namespace {

constexpr char kPanelProcessName[] = "KZ5PAN.exe";
constexpr ULONG kIdentifyMajor = 1;
constexpr ULONG kIdentifyMinor = 0;
constexpr ULONG kForceStart = 1;
constexpr ULONG kMap = 1;
constexpr ULONG kUnmap = 0;
constexpr wchar_t kSymbolicLinkPrefix[] = L"\\??\\";
constexpr wchar_t kWin32DevicePrefix[] = L"\\\\?\\";

DeviceRequest NewRequest(ULONG group, ULONG code) {
    DeviceRequest request;
    std::memset(&request, 0, sizeof request);
    request.Group = group;
    request.Code = code;
    return request;
}

// The calling thread runs in `process` for the scope, as a program's own call would.
class Attached {
public:
    explicit Attached(PEPROCESS process) { KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &state_); }
    ~Attached() { KeUnstackDetachProcess(&state_); }
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

private:
    KAPC_STATE state_;
};

bool WaveFilterRegistered() {
    for (const sim::ks::FilterView& filter : sim::ks::Filters())
        if (filter.name == kWaveFilter) return true;
    return false;
}

}  // namespace

std::wstring DeviceInterfacePath() {
    const std::vector<sim::io::InterfaceInfo> interfaces = sim::io::EnabledInterfaces(DeviceInterfaceGuid);
    if (interfaces.empty()) return {};
    const std::wstring& link = interfaces.front().symbolicLink;
    const size_t prefix = std::wcslen(kSymbolicLinkPrefix);
    return kWin32DevicePrefix + (link.compare(0, prefix, kSymbolicLinkPrefix) == 0 ? link.substr(prefix) : link);
}

MachineSession::~MachineSession() {
    if (panel_) {
        if (status_) {
            DeviceRequest unmap = NewRequest(DeviceRequestGroup::Panel, DeviceRequestCode::PanelMapStatusBlock);
            unmap.Map = kUnmap;
            std::string ignored;
            Send(unmap, "unmap the status block", ignored);
            status_ = nullptr;
        }
        sim::ps::EndProcess(panel_);  // closes the device handle
        ObDereferenceObject(panel_);
        panel_ = nullptr;
    }
    usb_.reset();  // unplugged while the kernel still runs
    machine_.reset();
}

bool MachineSession::Start(bool wallClock, std::string& error) {
    sim::KernelConfig config;
    config.wallClock = wallClock;
    machine_ = std::make_unique<sim::Machine>(config);
    if (machine_->InstallDriverModules() != STATUS_SUCCESS) {
        error = "the driver modules could not be loaded (see above)";
        return false;
    }
    usb_ = std::make_unique<sim::device::AudioInterface>();
    if (!usb_->Pdo() || !machine_->Plug(*usb_)) {
        error = "the simulated interface could not be plugged in";
        return false;
    }
    if (sim::pnp::StateOf(usb_->Pdo()) != sim::pnp::DeviceState::Started) {
        error = "Plug and Play did not start the USB driver on the interface";
        return false;
    }
    if (!WaveFilterRegistered()) {
        error = "the WDM driver did not register the wave filter QDR_Wave1";
        return false;
    }
    return OpenDeviceAsPanel(error);
}

bool MachineSession::Send(DeviceRequest& request, const char* what, std::string& error) {
    DWORD returned = 0;
    BOOL ok;
    DWORD lastError;
    {
        Attached in(panel_);
        ok = DeviceIoControl(device_, IOCTL_DEVICE_REQUEST, &request, sizeof request, &request, sizeof request,
                             &returned, nullptr);
        lastError = ok ? 0 : GetLastError();
    }
    if (!ok) error = std::string("the driver refused to ") + what + " (error " + std::to_string(lastError) + ")";
    return ok;
}

bool MachineSession::OpenDeviceAsPanel(std::string& error) {
    panel_ = sim::ps::CreateProcess(kPanelProcessName);
    const std::wstring path = DeviceInterfacePath();
    if (path.empty()) {
        error = "the USB driver enabled no device interface";
        return false;
    }
    {
        Attached in(panel_);
        device_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (device_ == INVALID_HANDLE_VALUE) {
        error = "the device interface could not be opened";
        return false;
    }
    DeviceRequest identify = NewRequest(DeviceRequestGroup::General, DeviceRequestCode::GeneralIdentify);
    if (!Send(identify, "identify the device", error)) return false;
    if (identify.Major != kIdentifyMajor || identify.Minor != kIdentifyMinor) {
        error = "the device answered identification with " + std::to_string(identify.Major) + "." +
                std::to_string(identify.Minor);
        return false;
    }
    DeviceRequest view = NewRequest(DeviceRequestGroup::Panel, DeviceRequestCode::PanelMapStatusBlock);
    view.Map = kMap;
    if (!Send(view, "map the status block", error)) return false;
    status_ = reinterpret_cast<const volatile DriverStatusBlock*>(static_cast<ULONG_PTR>(view.UserAddress));
    if (!status_) {
        error = "the driver mapped no status block";
        return false;
    }
    // The panel starts the streams when it opens the device.
    DeviceRequest frames = NewRequest(DeviceRequestGroup::Panel, DeviceRequestCode::PanelSetBufferFrames);
    frames.BufferFrames = kPanelBufferFrames;
    frames.Force = kForceStart;
    return Send(frames, "start the streams", error);
}

}  // namespace sim::frontend
