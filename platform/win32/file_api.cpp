// Files on device interfaces: CreateFile, DeviceIoControl and CloseHandle. Every call runs the
// driver's dispatch in the calling thread, in its process, with RequestorMode UserMode.
#include <string>

#include "io/io_manager.h"
#include "kernel32_internal.h"
#include "verifier.h"

namespace {

using namespace kz::kernel32;

// The program's forms of the device namespace, \\?\ and \\.\, are the kernel's \??\.
constexpr wchar_t kKernelDevicePrefix[] = L"\\??\\";
constexpr const wchar_t* kProgramDevicePrefixes[] = {L"\\\\?\\", L"\\\\.\\"};
constexpr size_t kPrefixLength = 4;

bool ToKernelPath(const std::wstring& path, std::wstring* kernelPath) {
    for (const wchar_t* prefix : kProgramDevicePrefixes) {
        if (path.compare(0, kPrefixLength, prefix) == 0) {
            *kernelPath = kKernelDevicePrefix + path.substr(kPrefixLength);
            return true;
        }
    }
    return false;
}

}  // namespace

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    UNREFERENCED_PARAMETER(dwShareMode);
    UNREFERENCED_PARAMETER(lpSecurityAttributes);
    UNREFERENCED_PARAMETER(hTemplateFile);
    RequireProgramThread("CreateFileW");
    if (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED)
        sim::VerifierFail("NOT_PROVIDED", "CreateFileW with FILE_FLAG_OVERLAPPED: the stand-in opens synchronous files only");
    if (!lpFileName || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only device interfaces exist here; any other name is a file that is not there.
    std::wstring kernelPath;
    if (!ToKernelPath(lpFileName, &kernelPath)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = nullptr;
    NTSTATUS status = sim::io::OpenDevicePath(kernelPath, dwDesiredAccess, &handle);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    // Device paths are ASCII: each byte is its own character.
    std::wstring wide;
    if (lpFileName)
        for (const CHAR* c = lpFileName; *c; ++c) wide += static_cast<wchar_t>(static_cast<UCHAR>(*c));
    return CreateFileW(lpFileName ? wide.c_str() : nullptr, dwDesiredAccess, dwShareMode,
                       lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

// A handle opened without FILE_FLAG_OVERLAPPED ignores lpOverlapped: the call is synchronous.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    UNREFERENCED_PARAMETER(lpOverlapped);
    RequireProgramThread("DeviceIoControl");
    if (!lpBytesReturned)
        sim::VerifierFail("DEVICE_IO_CONTROL_WITHOUT_BYTES_RETURNED",
                          "a synchronous DeviceIoControl needs lpBytesReturned");
    IO_STATUS_BLOCK ioStatus{};
    NTSTATUS status = sim::io::DeviceIoControlFile(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize,
                                                   lpOutBuffer, nOutBufferSize, &ioStatus);
    // A warning still carries its answer back; an error carries nothing.
    *lpBytesReturned = NT_ERROR(status) ? 0 : static_cast<DWORD>(ioStatus.Information);
    if (NT_SUCCESS(status)) return TRUE;
    SetLastNtError(status);
    return FALSE;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    RequireProgramThread("CloseHandle");
    NTSTATUS status = ObCloseHandle(hObject, UserMode);
    if (NT_SUCCESS(status)) return TRUE;
    SetLastNtError(status);
    return FALSE;
}
