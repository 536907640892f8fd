// A user-mode client of the driver's control request for tests: a simulated process that opens
// the driver's interface with CreateFileW, sends DeviceRequest records with device I/O control
// as a 64-bit or a 32-bit client builds them, makes events and closes its handles; and pages of
// user memory that a test can unmap in part, to hand the driver good and bad user addresses.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>
#include <windows.h>

#include <common/device_request.h>

#include "io/io_manager.h"
#include "objects/object_manager.h"

namespace control_test {

constexpr UCHAR kUntouched = 0xCC;  // what a buffer holds beyond the request before a call

// A request as every client starts it: zeroed, then the group and the code.
inline DeviceRequest Request(ULONG group, ULONG code) {
    DeviceRequest request;
    std::memset(&request, 0, sizeof request);
    request.Group = group;
    request.Code = code;
    return request;
}

// A 32-bit client writes a pointer or a handle into the low half of its 64-bit slot and 0 into
// the high half.
template <ULONG Offset>
void SetSlot32(DeviceRequest& request, ULONG value) {
    DeviceRequestSetUlong<Offset>(request, value);
    DeviceRequestSetUlong<Offset + 4>(request, 0);
}

inline ULONG64 UserAddressOf(const void* pointer) {
    return static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(pointer));
}

// Whole pages of user memory, read-write, optionally below 4 GB (where a 32-bit client's
// addresses lie). Any page can be unmapped to make an address that faults.
class UserPages {
public:
    explicit UserPages(size_t pages, bool below4G = false) : bytes_(pages * PageBytes()) {
        int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_32BIT)
        if (below4G && sizeof(void*) == 8) flags |= MAP_32BIT;
#endif
        void* base = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, flags, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        base_ = base == MAP_FAILED ? nullptr : static_cast<UCHAR*>(base);
        if (base_) std::memset(base_, 0, bytes_);
        if (below4G) {
            EXPECT_LT(UserAddressOf(base_) + bytes_, 0x100000000ull);
        }
    }
    ~UserPages() {
        if (base_) munmap(base_, bytes_);
    }
    UserPages(const UserPages&) = delete;
    UserPages& operator=(const UserPages&) = delete;

    static size_t PageBytes() { return size_t(sysconf(_SC_PAGESIZE)); }
    UCHAR* At(size_t offset) const { return base_ + offset; }
    ULONG64 Address(size_t offset = 0) const { return UserAddressOf(base_ + offset); }
    size_t Bytes() const { return bytes_; }
    // The page becomes inaccessible: any access to it faults. The range stays reserved, so no
    // later mapping takes its place.
    void Unmap(size_t page) {
        void* at = mmap(base_ + page * PageBytes(), PageBytes(), PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        EXPECT_NE(at, MAP_FAILED);
    }

private:
    size_t bytes_;
    UCHAR* base_ = nullptr;
};

// What a request answered, as the I/O manager completed it.
struct Reply {
    NTSTATUS status;
    ULONG_PTR information;
    DeviceRequest request;      // the caller's first 128 bytes after the call
    std::vector<UCHAR> beyond;  // the caller's bytes after the first 128 (longer buffers)
};

// The same request through kernel32's DeviceIoControl.
struct Win32Reply {
    BOOL ok;
    DWORD error;  // GetLastError after a failure
    DWORD bytesReturned;
    DeviceRequest request;
};

// The path of the `index`th enabled interface of the driver's class, as SetupAPI hands it to a
// program; empty when there is none.
inline std::wstring InterfacePath(size_t index = 0) {
    const std::vector<sim::io::InterfaceInfo> interfaces =
        sim::io::EnabledInterfaces(DeviceInterfaceGuid);
    if (index >= interfaces.size()) return {};
    return L"\\\\?\\" + interfaces[index].symbolicLink.substr(4);
}

// A simulated user process with at most one open handle to the driver. Every call runs in the
// calling machine thread, attached to the process for its length, as a program's call would.
// The process ends (closing what it still holds) with the client, or earlier with End.
class ControlClient {
public:
    explicit ControlClient(const char* name = "client") : process_(sim::ps::CreateProcess(name)) {
        EXPECT_NE(process_, nullptr);
    }
    ~ControlClient() {
        End();
        ObDereferenceObject(process_);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    PEPROCESS Process() const { return process_; }

    // The calling thread runs in the client's process for the scope.
    class Inside {
    public:
        explicit Inside(const ControlClient& client) {
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(client.process_), &state_);
        }
        ~Inside() { KeUnstackDetachProcess(&state_); }
        Inside(const Inside&) = delete;
        Inside& operator=(const Inside&) = delete;

    private:
        KAPC_STATE state_;
    };

    // Opens the `index`th interface of the driver's class for read and write; false (and no
    // handle) when that fails.
    bool Open(size_t index = 0) {
        const std::wstring path = InterfacePath(index);
        if (path.empty()) return false;
        return OpenPath(path);
    }
    bool OpenPath(const std::wstring& path) {
        Inside in(*this);
        HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        device_ = handle;
        return true;
    }
    HANDLE Device() const { return device_; }
    // Closes the device handle (cleanup and close reach the driver).
    void Close() {
        if (!device_) return;
        CloseInProcess(device_);
        device_ = nullptr;
    }

    // The request sent with buffers of the given lengths (both start with the request; bytes
    // after its 128 hold kUntouched), through the system's own call, which answers the status
    // and Information as the request completed.
    Reply Send(const DeviceRequest& request, ULONG inLength = DeviceRequestBytes,
               ULONG outLength = DeviceRequestBytes, ULONG code = IOCTL_DEVICE_REQUEST) {
        std::vector<UCHAR> buffer = Buffer(request, inLength, outLength);
        IO_STATUS_BLOCK io{};
        NTSTATUS status;
        {
            Inside in(*this);
            status = sim::io::DeviceIoControlFile(device_, code, buffer.data(), inLength,
                                                  buffer.data(), outLength, &io);
        }
        Reply reply{status, io.Information, {}, {}};
        std::memcpy(&reply.request, buffer.data(), sizeof reply.request);
        reply.beyond.assign(buffer.begin() + DeviceRequestBytes, buffer.end());
        return reply;
    }
    // The same through kernel32's DeviceIoControl.
    Win32Reply SendWin32(const DeviceRequest& request, ULONG inLength = DeviceRequestBytes,
                         ULONG outLength = DeviceRequestBytes, ULONG code = IOCTL_DEVICE_REQUEST) {
        std::vector<UCHAR> buffer = Buffer(request, inLength, outLength);
        Win32Reply reply{};
        {
            Inside in(*this);
            SetLastError(ERROR_SUCCESS);
            reply.ok = DeviceIoControl(device_, code, buffer.data(), inLength, buffer.data(),
                                       outLength, &reply.bytesReturned, nullptr);
            reply.error = GetLastError();
        }
        std::memcpy(&reply.request, buffer.data(), sizeof reply.request);
        return reply;
    }

    // An event of the client's own (auto-reset unless asked), its handle in the process.
    HANDLE NewEvent(BOOL manualReset = FALSE) {
        Inside in(*this);
        HANDLE event = CreateEventW(nullptr, manualReset, FALSE, nullptr);
        EXPECT_NE(event, nullptr);
        return event;
    }
    // WAIT_OBJECT_0 when the event is set (an auto-reset one is reset by the wait).
    DWORD Wait(HANDLE event, DWORD milliseconds = 0) {
        Inside in(*this);
        return WaitForSingleObject(event, milliseconds);
    }
    BOOL CloseInProcess(HANDLE handle) {
        Inside in(*this);
        return CloseHandle(handle);
    }
    // Ends the process: every handle it still holds is closed.
    void End() {
        if (ended_) return;
        ended_ = true;
        device_ = nullptr;
        sim::ps::EndProcess(process_);
    }

private:
    static std::vector<UCHAR> Buffer(const DeviceRequest& request, ULONG inLength,
                                     ULONG outLength) {
        std::vector<UCHAR> buffer(std::max<size_t>({inLength, outLength, DeviceRequestBytes}),
                                  kUntouched);
        std::memcpy(buffer.data(), &request, sizeof request);
        return buffer;
    }

    PEPROCESS process_;
    HANDLE device_ = nullptr;
    bool ended_ = false;
};

}  // namespace control_test
