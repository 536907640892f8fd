// kernel32 as a program reaches a driver: opening a device interface, buffered device I/O
// control, closing, events that the driver references by handle, waits on the machine clock,
// and the end of a process closing what it holds.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dispatcher/scheduler.h"
#include "io/io_test_support.h"
#include "objects/object_manager.h"
#include "verifier.h"

namespace {

using namespace iotest;

// {BDE6F841-AF07-4B6C-B613-C52DEB8D92A9}
constexpr GUID kInterfaceClass = {0xBDE6F841, 0xAF07, 0x4B6C, {0xB6, 0x13, 0xC5, 0x2D, 0xEB, 0x8D, 0x92, 0xA9}};
constexpr GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const std::wstring kInstance = L"USB\\VID_1234&PID_5678\\1";
const ULONG kRequest = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
const ULONG kWriteRequest = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kBufferBytes = 16;
constexpr UCHAR kSent = 0x11;
constexpr UCHAR kAnswer = 0xA5;

// What the driver saw of one request.
struct Seen {
    UCHAR major;
    PFILE_OBJECT file;
    KPROCESSOR_MODE mode;
    PEPROCESS process;
};

class Kernel32 : public IoFixture {
protected:
    void SetUp() override {
        IoFixture::SetUp();
        pdo = sim::io::CreatePdo({kInstance, {L"USB\\VID_1234&PID_5678"}, {}, kMediaClass, {}});
        ASSERT_NE(pdo, nullptr);
        fdo = AddDevice([this](PDEVICE_OBJECT, PIRP irp) { return Dispatch(irp); }, true);
        Ext(fdo)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
        UNICODE_STRING reference, link;
        RtlInitUnicodeString(&reference, L"Control");
        ASSERT_EQ(IoRegisterDeviceInterface(pdo, &kInterfaceClass, &reference, &link), STATUS_SUCCESS);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
        RtlFreeUnicodeString(&link);
        // The path as SetupAPI hands it to a program: the link in the user form.
        auto interfaces = sim::io::EnabledInterfaces(kInterfaceClass);
        ASSERT_EQ(interfaces.size(), 1u);
        path = L"\\\\?\\" + interfaces[0].symbolicLink.substr(4);
    }
    void TearDown() override {
        RemoveDevices();
        sim::io::DeleteDeviceNode(pdo);
        IoFixture::TearDown();
    }

    NTSTATUS Dispatch(PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        seen.push_back({stack->MajorFunction, stack->FileObject, irp->RequestorMode, PsGetCurrentProcess()});
        if (stack->MajorFunction == IRP_MJ_CREATE) {
            createdName.assign(stack->FileObject->FileName.Buffer ? stack->FileObject->FileName.Buffer : L"",
                               stack->FileObject->FileName.Length / sizeof(WCHAR));
            return Complete(irp, createStatus);
        }
        if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && onControl) return onControl(irp);
        return Complete(irp, STATUS_SUCCESS);
    }

    // Runs `body` in a machine thread of a new user process and waits for it; the process
    // lives on until EndProgram.
    PEPROCESS RunProgram(const char* name, std::function<void()> body) {
        PEPROCESS process = sim::ps::CreateProcess(name);
        PKTHREAD thread = sim::sched::StartThread(name, std::move(body), process);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread);
        return process;
    }
    void EndProgram(PEPROCESS process) {
        sim::ps::EndProcess(process);
        ObDereferenceObject(process);
    }
    HANDLE Open(DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    std::vector<UCHAR> Majors() const {
        std::vector<UCHAR> majors;
        for (auto& s : seen) majors.push_back(s.major);
        return majors;
    }

    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    std::wstring path;
    std::vector<Seen> seen;
    std::wstring createdName;
    NTSTATUS createStatus = STATUS_SUCCESS;
    std::function<NTSTATUS(PIRP)> onControl;
};

TEST_F(Kernel32, OpenControlAndCloseReachTheDriverInTheCallingProcess) {
    PEPROCESS program = RunProgram("client", [&] {
        HANDLE device = Open();
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        UCHAR buffer[kBufferBytes] = {};
        DWORD bytes = 1;
        EXPECT_TRUE(DeviceIoControl(device, kRequest, buffer, sizeof buffer, buffer, sizeof buffer, &bytes, nullptr));
        EXPECT_EQ(bytes, 0u);
        EXPECT_TRUE(CloseHandle(device));
    });
    EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    ASSERT_EQ(seen.size(), 4u);
    for (auto& s : seen) {
        EXPECT_EQ(s.file, seen[0].file);
        EXPECT_EQ(s.process, program);
    }
    EXPECT_EQ(seen[0].mode, UserMode);  // create and control come from the program
    EXPECT_EQ(seen[1].mode, UserMode);
    EXPECT_EQ(seen[2].mode, KernelMode);  // cleanup and close come from the I/O manager
    EXPECT_EQ(seen[3].mode, KernelMode);
    EXPECT_EQ(createdName, L"\\Control");
    EXPECT_EQ(sim::ps::ProcessHandleCount(program), 0u);
    EndProgram(program);
}

TEST_F(Kernel32, OpenFailuresSetTheLastErrorAndOweTheDriverNothing) {
    struct Case {
        const char* what;
        std::wstring name;
        NTSTATUS createStatus;
        DWORD error;
        size_t requestsSeen;
    };
    std::wstring kernelForm = L"\\??\\" + path.substr(4);
    const Case cases[] = {
        {"the interface, as \\\\.\\", L"\\\\.\\" + path.substr(4), STATUS_SUCCESS, ERROR_SUCCESS, 3},
        {"another reference string", path.substr(0, path.size() - 7) + L"Other", STATUS_SUCCESS, ERROR_SUCCESS, 3},
        {"refused by the driver", path, STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED, 1},
        {"no such interface", L"\\\\?\\USB#VID_1234&PID_9999#1#{x}", STATUS_SUCCESS, ERROR_FILE_NOT_FOUND, 0},
        {"not a device path", L"C:\\file.txt", STATUS_SUCCESS, ERROR_FILE_NOT_FOUND, 0},
        {"the kernel's form", kernelForm, STATUS_SUCCESS, ERROR_FILE_NOT_FOUND, 0},
    };
    for (const Case& c : cases) {
        seen.clear();
        createStatus = c.createStatus;
        DWORD error = 0;
        PEPROCESS program = RunProgram("client", [&] {
            HANDLE device = CreateFileW(c.name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            error = GetLastError();
            if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
        });
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(seen.size(), c.requestsSeen) << c.what;
        EndProgram(program);
    }
}

TEST_F(Kernel32, TheAnsiFormOpensTheSamePath) {
    std::string narrow(path.begin(), path.end());
    PEPROCESS program = RunProgram("client", [&] {
        HANDLE device = CreateFileA(narrow.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        CloseHandle(device);
    });
    EXPECT_EQ(createdName, L"\\Control");
    EndProgram(program);
}

TEST_F(Kernel32, BufferedControlCopiesInAndCopiesOutOnlyWhatSuccessOrAWarningAnswers) {
    struct Case {
        NTSTATUS status;
        ULONG_PTR information;
        BOOL result;
        DWORD error;
        DWORD bytes;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 8, TRUE, ERROR_SUCCESS, 8},
        {STATUS_SUCCESS, kBufferBytes, TRUE, ERROR_SUCCESS, kBufferBytes},
        {STATUS_BUFFER_OVERFLOW, kBufferBytes, FALSE, ERROR_MORE_DATA, kBufferBytes},
        {STATUS_INVALID_PARAMETER, kBufferBytes, FALSE, ERROR_INVALID_PARAMETER, 0},
        {STATUS_INVALID_DEVICE_REQUEST, 0, FALSE, ERROR_INVALID_FUNCTION, 0},
        {STATUS_DELETE_PENDING, kBufferBytes, FALSE, ERROR_ACCESS_DENIED, 0},
        {STATUS_UNSUCCESSFUL, kBufferBytes, FALSE, ERROR_GEN_FAILURE, 0},
    };
    for (const Case& c : cases) {
        bool inputSeen = false;
        onControl = [&](PIRP irp) {
            auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
            auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
            inputSeen = p.InputBufferLength == kBufferBytes && p.OutputBufferLength == kBufferBytes &&
                        p.IoControlCode == kRequest && system[0] == kSent && system[kBufferBytes - 1] == kSent;
            std::memset(system, kAnswer, kBufferBytes);
            return Complete(irp, c.status, c.information);
        };
        UCHAR buffer[kBufferBytes];
        std::memset(buffer, kSent, sizeof buffer);
        BOOL result = FALSE;
        DWORD error = ERROR_SUCCESS, bytes = 0xFFFF;
        PEPROCESS program = RunProgram("client", [&] {
            HANDLE device = Open();
            SetLastError(ERROR_SUCCESS);
            result = DeviceIoControl(device, kRequest, buffer, sizeof buffer, buffer, sizeof buffer, &bytes, nullptr);
            error = GetLastError();
            CloseHandle(device);
        });
        std::string what = "status " + std::to_string(c.status) + " information " + std::to_string(c.information);
        EXPECT_TRUE(inputSeen) << what;
        EXPECT_EQ(result, c.result) << what;
        EXPECT_EQ(error, c.error) << what;
        EXPECT_EQ(bytes, c.bytes) << what;
        for (ULONG i = 0; i < kBufferBytes; ++i)
            ASSERT_EQ(buffer[i], i < c.bytes ? kAnswer : kSent) << what << " byte " << i;
        EndProgram(program);
    }
}

TEST_F(Kernel32, APendingControlIsWaitedForUntilTheDriverCompletesIt) {
    constexpr LONGLONG kDelay = 5 * sim::sched::kTicksPerMillisecond;
    onControl = [&](PIRP irp) {
        IoMarkIrpPending(irp);
        sim::sched::ScheduleAt(sim::sched::Now() + kDelay, [irp] {
            *static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) = kAnswer;
            Complete(irp, STATUS_SUCCESS, 1);
        });
        return STATUS_PENDING;
    };
    LONGLONG sent = 0, answered = 0;
    UCHAR byte = kSent;
    DWORD bytes = 0;
    PEPROCESS program = RunProgram("client", [&] {
        HANDLE device = Open();
        sent = sim::sched::Now();
        EXPECT_TRUE(DeviceIoControl(device, kRequest, &byte, 1, &byte, 1, &bytes, nullptr));
        answered = sim::sched::Now();
        CloseHandle(device);
    });
    EXPECT_EQ(answered - sent, kDelay);
    EXPECT_EQ(byte, kAnswer);
    EXPECT_EQ(bytes, 1u);
    EndProgram(program);
}

TEST_F(Kernel32, BadBuffersAndMissingAccessFailBeforeTheDriverSeesTheRequest) {
    auto* kernelBuffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kBufferBytes, 'tseT'));
    struct Case {
        const char* what;
        DWORD access;
        ULONG code;
        bool nullInput;
        bool kernelOutput;
        DWORD error;
    };
    const Case cases[] = {
        {"input null with a length", GENERIC_READ | GENERIC_WRITE, kRequest, true, false, ERROR_NOACCESS},
        {"output in kernel memory", GENERIC_READ | GENERIC_WRITE, kRequest, false, true, ERROR_NOACCESS},
        {"write access not granted", GENERIC_READ, kWriteRequest, false, false, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        seen.clear();
        DWORD error = 0;
        PEPROCESS program = RunProgram("client", [&] {
            HANDLE device = Open(c.access);
            UCHAR buffer[kBufferBytes] = {};
            DWORD bytes = 0;
            EXPECT_FALSE(DeviceIoControl(device, c.code, c.nullInput ? nullptr : buffer, kBufferBytes,
                                         c.kernelOutput ? kernelBuffer : buffer, kBufferBytes, &bytes, nullptr));
            error = GetLastError();
            CloseHandle(device);
        });
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE})) << c.what;
        EndProgram(program);
    }
    ExFreePoolWithTag(kernelBuffer, 'tseT');
}

TEST_F(Kernel32, HandlesThatAreNoDeviceOrNoHandleAreRefused) {
    PEPROCESS program = RunProgram("client", [&] {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        EXPECT_FALSE(DeviceIoControl(event, kRequest, nullptr, 0, nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_TRUE(CloseHandle(event));
        EXPECT_FALSE(CloseHandle(event));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    });
    EndProgram(program);
}

// The driver references the handle that the request carries, in the sender's process.
TEST_F(Kernel32, AnEventHandleIsReferencedByTheDriverInTheCallersProcess) {
    constexpr LONGLONG kSetAfter = 10 * sim::sched::kTicksPerMillisecond;
    NTSTATUS referenced = STATUS_PENDING;
    onControl = [&](PIRP irp) {
        HANDLE handle = *static_cast<HANDLE*>(irp->AssociatedIrp.SystemBuffer);
        PVOID event = nullptr;
        referenced = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                               irp->RequestorMode, &event, nullptr);
        if (NT_SUCCESS(referenced))
            sim::sched::ScheduleAt(sim::sched::Now() + kSetAfter, [event] {
                KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
                ObDereferenceObject(event);
            });
        return Complete(irp, referenced);
    };
    struct Case {
        const char* what;
        int handleKind;  // 0 an event, 1 the device's own handle, 2 an event of another process
        NTSTATUS status;
    };
    // The other process's third handle: a value that the client's two handles never reach.
    HANDLE otherEvent = nullptr;
    PEPROCESS other = RunProgram("other", [&] {
        for (int i = 0; i < 3; ++i) otherEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    });
    const Case cases[] = {
        {"an event", 0, STATUS_SUCCESS},
        {"a file handle", 1, STATUS_OBJECT_TYPE_MISMATCH},
        {"a handle of another process", 2, STATUS_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        DWORD waited = WAIT_FAILED;
        LONGLONG elapsed = 0;
        PEPROCESS program = RunProgram("client", [&] {
            HANDLE device = Open();
            HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            HANDLE sent = c.handleKind == 0 ? event : c.handleKind == 1 ? device : otherEvent;
            DWORD bytes = 0;
            DeviceIoControl(device, kRequest, &sent, sizeof sent, nullptr, 0, &bytes, nullptr);
            LONGLONG start = sim::sched::Now();
            waited = WaitForSingleObject(event, c.status == STATUS_SUCCESS ? INFINITE : 20);
            elapsed = sim::sched::Now() - start;
            CloseHandle(event);
            CloseHandle(device);
        });
        EXPECT_EQ(referenced, c.status) << c.what;
        EXPECT_EQ(waited, c.status == STATUS_SUCCESS ? WAIT_OBJECT_0 : WAIT_TIMEOUT) << c.what;
        EXPECT_EQ(elapsed, c.status == STATUS_SUCCESS ? kSetAfter : 20 * sim::sched::kTicksPerMillisecond) << c.what;
        EndProgram(program);
    }
    EndProgram(other);
}

TEST_F(Kernel32, EventsAndWaitsRunOnTheMachineClock) {
    struct Step {
        const char* what;
        std::function<BOOL(HANDLE)> act;  // null: no action
        DWORD timeoutMs;
        DWORD result;
    };
    auto set = [](HANDLE e) { return SetEvent(e); };
    auto reset = [](HANDLE e) { return ResetEvent(e); };
    struct Script {
        BOOL manual;
        BOOL initial;
        std::vector<Step> steps;
    };
    const Script scripts[] = {
        {FALSE, FALSE, {{"auto: unset waits out", nullptr, 50, WAIT_TIMEOUT},
                        {"auto: set", set, 0, WAIT_OBJECT_0},
                        {"auto: consumed by the wait", nullptr, 0, WAIT_TIMEOUT}}},
        {TRUE, TRUE, {{"manual: initially set", nullptr, INFINITE, WAIT_OBJECT_0},
                      {"manual: stays set", nullptr, 0, WAIT_OBJECT_0},
                      {"manual: reset", reset, 30, WAIT_TIMEOUT}}},
    };
    for (const Script& script : scripts) {
        PEPROCESS program = RunProgram("waiter", [&] {
            HANDLE event = CreateEventW(nullptr, script.manual, script.initial, nullptr);
            ASSERT_NE(event, nullptr);
            for (const Step& step : script.steps) {
                if (step.act) {
                    EXPECT_TRUE(step.act(event)) << step.what;
                }
                LONGLONG start = sim::sched::Now();
                EXPECT_EQ(WaitForSingleObject(event, step.timeoutMs), step.result) << step.what;
                LONGLONG waitedMs = (sim::sched::Now() - start) / sim::sched::kTicksPerMillisecond;
                EXPECT_EQ(waitedMs, step.result == WAIT_TIMEOUT ? LONGLONG(step.timeoutMs) : 0) << step.what;
            }
            EXPECT_TRUE(CloseHandle(event));
        });
        EndProgram(program);
    }
}

TEST_F(Kernel32, EndingTheProcessClosesEveryHandleItHolds) {
    PEPROCESS program = RunProgram("leaky", [&] {
        ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
        ASSERT_NE(Open(), INVALID_HANDLE_VALUE);
        ASSERT_NE(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    });
    EXPECT_EQ(sim::ps::ProcessHandleCount(program), 3u);
    EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE}));
    EndProgram(program);
    EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE,
                                            IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(seen[2].file, seen[0].file);  // in the order the handles were made
    EXPECT_EQ(seen[2].process, program);   // attached to the ending process
}

TEST_F(Kernel32, CloseWaitsForTheLastReferenceADriverHolds) {
    PFILE_OBJECT held = nullptr;
    onControl = [&](PIRP irp) {
        held = IoGetCurrentIrpStackLocation(irp)->FileObject;
        ObReferenceObject(held);
        return Complete(irp, STATUS_SUCCESS);
    };
    PEPROCESS program = RunProgram("client", [&] {
        HANDLE device = Open();
        DWORD bytes = 0;
        DeviceIoControl(device, kRequest, nullptr, 0, nullptr, 0, &bytes, nullptr);
        CloseHandle(device);
    });
    EXPECT_EQ(Majors(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}));
    ObDereferenceObject(held);
    EXPECT_EQ(Majors().back(), IRP_MJ_CLOSE);
    EndProgram(program);
}

TEST_F(Kernel32, TheLastErrorBelongsToEachThread) {
    DWORD first = 0, second = 0;
    PEPROCESS program = RunProgram("threads", [&] {
        SetLastError(ERROR_BUSY);
        PKTHREAD other = sim::sched::StartThread("second", [&] {
            SetLastError(ERROR_MORE_DATA);
            second = GetLastError();
        }, PsGetCurrentProcess());
        KeWaitForSingleObject(other, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(other);
        first = GetLastError();
    });
    EXPECT_EQ(first, static_cast<DWORD>(ERROR_BUSY));
    EXPECT_EQ(second, static_cast<DWORD>(ERROR_MORE_DATA));
    EndProgram(program);
}

TEST_F(Kernel32, AProgramCallFromTheSystemProcessIsAViolation) {
    sim::ScopedVerifierTrap trap;
    try {
        CreateEventW(nullptr, TRUE, FALSE, nullptr);
        FAIL() << "no violation";
    } catch (const sim::VerifierViolation& v) {
        EXPECT_EQ(v.rule, "USER_CALL_FROM_SYSTEM_PROCESS");
    }
}

}  // namespace
