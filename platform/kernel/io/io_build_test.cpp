#include <array>

#include "io/io_test_support.h"
#include "dispatcher/scheduler.h"
#include "verifier.h"

namespace {

using namespace iotest;

constexpr ULONG kBufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kNeitherCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr UCHAR kAnswerByte = 0xA5;
constexpr UCHAR kUntouched = 0x11;

class BuildRequestTest : public IoFixture {
protected:
    // What the device saw of the last request.
    struct Seen {
        UCHAR major = 0;
        ULONG code = 0, inLength = 0, outLength = 0;
        std::array<UCHAR, 4> input{};
        PVOID systemBuffer = nullptr, type3Input = nullptr, userBuffer = nullptr;
        PETHREAD thread = nullptr;
    } seen;
    NTSTATUS answerStatus = STATUS_SUCCESS;
    ULONG answerBytes = 0;
    ULONG_PTR overstatedBytes = 0;  // claimed in Information beyond what was written
    bool answerLater = false;  // from a DPC on the machine clock, while the caller waits

    void SetUp() override {
        IoFixture::SetUp();
        device = AddDevice([this](PDEVICE_OBJECT, PIRP irp) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            seen.major = stack->MajorFunction;
            seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
            seen.inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
            seen.outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
            seen.systemBuffer = irp->AssociatedIrp.SystemBuffer;
            seen.type3Input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
            seen.userBuffer = irp->UserBuffer;
            seen.thread = irp->Tail.Overlay.Thread;
            PVOID answerTo = METHOD_FROM_CTL_CODE(seen.code) == METHOD_BUFFERED ? seen.systemBuffer : seen.userBuffer;
            if (METHOD_FROM_CTL_CODE(seen.code) == METHOD_BUFFERED && seen.inLength)
                RtlCopyMemory(seen.input.data(), seen.systemBuffer, seen.input.size());
            if (answerBytes) RtlFillMemory(answerTo, answerBytes, kAnswerByte);
            if (!answerLater) return Complete(irp, answerStatus, answerBytes + overstatedBytes);
            IoMarkIrpPending(irp);
            sim::sched::ScheduleAt(sim::sched::Now() + 10 * sim::sched::kTicksPerMillisecond,
                                   [this, irp] { Complete(irp, answerStatus, answerBytes); });
            return STATUS_PENDING;
        });
    }

    // Sends, waits as a driver does when the request pends, and returns the final status.
    NTSTATUS Send(ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength, BOOLEAN internal = FALSE) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        iosb = {};
        iosb.Status = STATUS_NOT_SUPPORTED;
        PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, inLength, out, outLength, internal, &done, &iosb);
        EXPECT_NE(irp, nullptr);
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        return status;
    }

    PDEVICE_OBJECT device = nullptr;
    IO_STATUS_BLOCK iosb{};
};

TEST_F(BuildRequestTest, BufferedAnswerIsCopiedBackUnlessTheStatusIsAnError) {
    struct Case {
        NTSTATUS status;
        bool later;
        bool copied;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false, true},          {STATUS_SUCCESS, true, true},
        {STATUS_BUFFER_OVERFLOW, false, true},  // a warning still carries the answer
        {STATUS_UNSUCCESSFUL, false, false},    {STATUS_INVALID_DEVICE_REQUEST, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << ULONG(c.status) << (c.later ? " later" : " at once"));
        answerStatus = c.status;
        answerLater = c.later;
        answerBytes = 6;
        std::array<UCHAR, 4> in = {1, 2, 3, 4};
        std::array<UCHAR, 8> out;
        out.fill(kUntouched);
        LONGLONG before = sim::sched::Now();

        EXPECT_EQ(Send(kBufferedCode, in.data(), ULONG(in.size()), out.data(), ULONG(out.size())), c.status);
        EXPECT_EQ(sim::sched::Now() - before, c.later ? 10 * sim::sched::kTicksPerMillisecond : 0);
        EXPECT_EQ(seen.major, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(seen.inLength, 4u);
        EXPECT_EQ(seen.outLength, 8u);
        EXPECT_EQ(seen.input, in);  // copied into the system buffer
        EXPECT_NE(seen.systemBuffer, static_cast<PVOID>(out.data()));
        EXPECT_EQ(seen.thread, PsGetCurrentThread());
        EXPECT_EQ(iosb.Status, c.status);
        EXPECT_EQ(iosb.Information, 6u);
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i], (c.copied && i < 6) ? kAnswerByte : kUntouched) << "byte " << i;
    }
}

TEST_F(BuildRequestTest, NeitherMethodHandsTheCallersBuffersThrough) {
    answerBytes = 2;
    UCHAR in[3] = {9, 9, 9};
    UCHAR out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    EXPECT_EQ(Send(kNeitherCode, in, sizeof in, out, sizeof out, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(seen.major, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(seen.type3Input, static_cast<PVOID>(in));
    EXPECT_EQ(seen.userBuffer, static_cast<PVOID>(out));
    EXPECT_EQ(seen.systemBuffer, nullptr);
    EXPECT_EQ(out[1], kAnswerByte);
    EXPECT_EQ(out[2], kUntouched);
}

TEST_F(BuildRequestTest, RequestWithoutBuffersNeedsNoSystemBuffer) {
    EXPECT_EQ(Send(kBufferedCode, nullptr, 0, nullptr, 0, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(seen.systemBuffer, nullptr);
}

TEST_F(BuildRequestTest, AnswerLongerThanTheOutputBufferIsCaught) {
    sim::ScopedVerifierTrap trap;
    answerBytes = 4;
    overstatedBytes = 1;
    UCHAR out[4];
    try {
        Send(kBufferedCode, nullptr, 0, out, 4);
        ADD_FAILURE() << "no violation";
    } catch (const sim::VerifierViolation& v) {
        EXPECT_EQ(v.rule, "IRP_INFORMATION_EXCEEDS_OUTPUT_BUFFER");
    }
}

}  // namespace
