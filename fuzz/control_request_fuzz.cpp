// Sequences of control requests from two user processes to a started device, with the clock
// running and processes ending in between. Fields, groups, codes, buffer lengths, user
// addresses (good, null, kernel, unmapped, read-only, running off the end of a mapping) and
// handles (events, the device's own file handle, garbage) all come from the input. After each
// input every process has ended and the engine is stopped: the driver must hold exactly what it
// held when the device had just started, with no shared block and no status view left.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <wdm.h>
#include <windows.h>

#include <audio_interface.h>
#include <common/device_request.h>
#include <machine/machine.h>

#include "audio_device.h"
#include "device_extension.h"
#include "engine_control.h"
#include "io/io_manager.h"
#include "memory/pool.h"
#include "objects/object_manager.h"
#include "pnp/pnp_manager.h"
#include "shared_blocks.h"

namespace {

constexpr size_t kProcesses = 2;
constexpr size_t kOpsPerInput = 64;
const char* const kDriverTags[] = {"Qvx2", "Qvx3", "Qvx5", "Qvx6", "Qvx9", "Qv11", "Qv22"};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "control_request_fuzz: %s\n", what.c_str());
    std::abort();
}

SIZE_T DriverAllocations() {
    SIZE_T live = 0;
    for (const char* tag : kDriverTags) live += sim::pool::Counts(tag).allocations;
    return live;
}

// Reads the input a byte or a word at a time; zeros once it is used up.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint32_t Word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w |= uint32_t(Byte()) << (8 * i);
        return w;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// User memory of one process: two read-write pages, then a read-only page, then an unmapped
// one, so that a range can start good and run into either.
class UserMemory {
public:
    UserMemory() {
        page_ = size_t(sysconf(_SC_PAGESIZE));
        void* base = mmap(nullptr, 4 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) Fail("mmap");
        base_ = static_cast<uint8_t*>(base);
        mprotect(base_ + 2 * page_, page_, PROT_READ);
        munmap(base_ + 3 * page_, page_);
    }
    ~UserMemory() { munmap(base_, 3 * page_); }
    uint8_t* Good(uint32_t offset) const { return base_ + offset % (2 * page_ - 512); }
    ULONG64 Address(uint8_t choice, uint32_t offset, ULONG64 kernel, ULONG64 lastBlock) const {
        switch (choice % 8) {
        case 0: return 0;
        case 1: case 2: return ULONG64(uintptr_t(Good(offset)));
        case 3: return ULONG64(uintptr_t(base_ + 2 * page_ + offset % page_));  // read-only
        case 4: return ULONG64(uintptr_t(base_ + 3 * page_ + offset % page_));  // unmapped
        case 5: return ULONG64(uintptr_t(base_ + 2 * page_ - 1 - offset % 64));  // runs off the end
        case 6: return kernel + offset % 256;
        default: return lastBlock + offset % 65536;
        }
    }

private:
    size_t page_;
    uint8_t* base_;
};

struct Process {
    PEPROCESS process = nullptr;
    HANDLE device = nullptr;
    HANDLE event = nullptr;
    std::unique_ptr<UserMemory> memory;
};

// The calling thread runs in the process for the scope, as the process's own call would.
class Inside {
public:
    explicit Inside(PEPROCESS process) { KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &state_); }
    ~Inside() { KeUnstackDetachProcess(&state_); }

private:
    KAPC_STATE state_;
};

std::wstring InterfacePath() {
    auto interfaces = sim::io::EnabledInterfaces(DeviceInterfaceGuid);
    if (interfaces.empty()) Fail("no interface enabled");
    return L"\\\\?\\" + interfaces[0].symbolicLink.substr(4);
}

// The machine with the driver started on a simulated interface, built once.
class World {
public:
    World() {
        sim::pnp::RegisterDriver(L"USB\\VID_5A4B&PID_0512", L"KZ5DRV", DriverEntry);
        usb_ = std::make_unique<sim::device::AudioInterface>();
        machine_.Plug(*usb_);
        path_ = InterfacePath();
        kernelAddress_ = ULONG64(uintptr_t(FdoExtensionOf(Fdo())->AudioDevice));
        baseline_ = DriverAllocations();
    }

    void Run(Input& in) {
        for (size_t op = 0; op < kOpsPerInput && !in.Done(); ++op) Step(in);
        for (Process& p : processes_) EndProcess(p);
        StopEngine();
        machine_.RunFor(5);
        Check();
    }

private:
    PDEVICE_OBJECT Fdo() {
        for (PDEVICE_OBJECT d = sim::pnp::LoadedDriver(L"KZ5DRV")->DeviceObject; d; d = d->NextDevice)
            if (!IsChildDevice(d)) return d;
        Fail("no FDO");
    }

    Process& Started(size_t index) {
        Process& p = processes_[index % kProcesses];
        if (!p.process) {
            p.process = sim::ps::CreateProcess(index % 2 ? "asio host" : "panel");
            p.memory = std::make_unique<UserMemory>();
            Inside inside(p.process);
            p.device = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            if (p.device == INVALID_HANDLE_VALUE) Fail("open failed");
            p.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        }
        return p;
    }

    void EndProcess(Process& p) {
        if (!p.process) return;
        sim::ps::EndProcess(p.process);
        ObDereferenceObject(p.process);
        p = Process{};
    }

    ULONG64 Handle(Process& p, uint8_t choice) {
        switch (choice % 4) {
        case 0: return 0;
        case 1: return ULONG64(uintptr_t(p.event));
        case 2: return ULONG64(uintptr_t(p.device));  // a file, not an event
        default: return 0x1234;
        }
    }

    void Step(Input& in) {
        const uint8_t kind = in.Byte();
        Process& p = Started(kind >> 4);
        switch (kind % 8) {
        case 0: case 1: case 2: case 3: case 4: Request(p, in); break;
        case 5: machine_.RunFor(1 + in.Byte() % 20); break;
        case 6: EndProcess(p); break;
        default: {  // close the handle and open again
            Inside inside(p.process);
            CloseHandle(p.device);
            p.device = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
            break;
        }
        }
    }

    void Request(Process& p, Input& in) {
        DeviceRequest request;
        std::memset(&request, 0, sizeof request);
        request.Group = 1 + in.Byte() % 3 + (in.Byte() % 16 == 0 ? 3 : 0);
        request.Code = in.Byte() % 24;
        auto* raw = reinterpret_cast<uint8_t*>(&request);
        // A few fields from the input as they come.
        const uint8_t fields = in.Byte() % 8;
        for (uint8_t i = 0; i < fields; ++i) {
            const uint8_t at = in.Byte() % (DeviceRequestBytes / 4);
            const uint32_t value = in.Word();
            std::memcpy(raw + at * 4, &value, 4);
        }
        // Small values where the driver expects small values, most of the time.
        if (in.Byte() % 4) {
            DeviceRequestSetUlong<0x24>(request, in.Byte() % 3);
            DeviceRequestSetUlong<0x28>(request, in.Byte() % 2 ? 32u << (in.Byte() % 6) : in.Byte() % 3);
            DeviceRequestSetUlong<0x2C>(request, in.Byte() % 3);
            DeviceRequestSetUlong<0x40>(request, in.Byte() % 2);
            DeviceRequestSetUlong<0x44>(request, in.Byte() % 2 ? 32768 : in.Word() % 300000);
            DeviceRequestSetUlong64<0x68>(request, 1 + in.Byte() % 3);
        }
        // Addresses and handles.
        const uint8_t slots = in.Byte();
        if (slots & 1) DeviceRequestSetUlong64<0x10>(request, p.memory->Address(in.Byte(), in.Word(), kernelAddress_, lastBlock_));
        if (slots & 2) DeviceRequestSetUlong64<0x10>(request, Handle(p, in.Byte()));
        if (slots & 4) DeviceRequestSetUlong64<0x30>(request, p.memory->Address(in.Byte(), in.Word(), kernelAddress_, lastBlock_));
        if (slots & 8) DeviceRequestSetUlong64<0x48>(request, p.memory->Address(in.Byte(), in.Word(), kernelAddress_, lastBlock_));
        if (slots & 16) DeviceRequestSetUlong64<0x48>(request, Handle(p, in.Byte()));
        if (slots & 32) DeviceRequestSetUlong<0x0C>(request, in.Byte() % 3);

        static const ULONG kLengths[] = {DeviceRequestBytes, DeviceRequestBytes, DeviceRequestBytes, 0, 127, 256};
        const ULONG inLength = kLengths[in.Byte() % 6];
        const ULONG outLength = kLengths[in.Byte() % 6];
        // Another code is a buffered one of the same device type (the only method user mode uses).
        const ULONG code = in.Byte() % 32 ? IOCTL_DEVICE_REQUEST
                                          : (DeviceRequestDeviceType << 16) | ((in.Word() & 0xFFF) << 2);
        uint8_t buffer[256];
        std::memset(buffer, 0xCC, sizeof buffer);
        std::memcpy(buffer, &request, sizeof request);
        const ULONG64 result = DeviceRequestGetUlong64<0x48>(request);
        DWORD returned = 0;
        {
            Inside inside(p.process);
            DeviceIoControl(p.device, code, buffer, inLength, buffer, outLength, &returned, nullptr);
        }
        // Remember a block address that the driver wrote, to aim at it later.
        if (request.Group == 2 && request.Code == 5 && result) {
            const uint8_t* target = reinterpret_cast<const uint8_t*>(uintptr_t(result));
            const uint8_t* good = p.memory->Good(0);
            if (target >= good && target + 8 <= good + 2 * size_t(sysconf(_SC_PAGESIZE)))
                std::memcpy(&lastBlock_, target, 8);
        }
    }

    void StopEngine() {
        FdoExtension* ext = FdoExtensionOf(Fdo());
        if (ext->AudioDevice) EnginePrepareOrStop(ext->AudioDevice->Engine, 0);
    }

    void Check() {
        AudioDevice* device = FdoExtensionOf(Fdo())->AudioDevice;
        if (!device) Fail("the device object is gone");
        if (SharedBlockCount() != 0) Fail("shared blocks outlived their processes");
        if (device->PanelStatusView.Mdl || device->AsioStatusView.Mdl) Fail("a status view outlived its process");
        if (DriverAllocations() != baseline_)
            Fail("driver pool " + std::to_string(DriverAllocations()) + " after the input, " +
                 std::to_string(baseline_) + " at the start");
    }

    sim::Machine machine_;
    std::unique_ptr<sim::device::AudioInterface> usb_;
    std::wstring path_;
    ULONG64 kernelAddress_ = 0;
    ULONG64 lastBlock_ = 0;
    SIZE_T baseline_ = 0;
    Process processes_[kProcesses];
};

// The machine lives for the whole run; the process ends with it.
World* g_world = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_world = new World();
    // The machine stops when the run ends (libFuzzer leaves by exit), so nothing is left over.
    std::atexit([] { delete g_world; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    g_world->Run(in);
    return 0;
}
