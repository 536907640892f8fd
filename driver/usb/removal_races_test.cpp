// Control requests that meet the device's removal: from the tick at which the interface leaves
// the bus, or Plug and Play removes the device, a user process sends its request again and
// again on the other processor. Each is served by the live device or refused as by one whose
// release began; nothing of the device is used once it is freed. Each scenario runs under many
// schedule seeds.
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include <audio_interface.h>
#include <common/driver_params.h>
#include <dispatcher/scheduler.h>
#include <machine/machine.h>
#include <race_runner.h>
#include <test_drivers.h>

#include "control_test_support.h"
#include "driver_test_support.h"
#include "pnp/pnp_manager.h"

namespace {

using control_test::ControlClient;
using control_test::Request;
using control_test::UserPages;
using control_test::Win32Reply;
using namespace DeviceRequestCode;

enum class Sent { SampleRate, WriteAndSaveParams };
enum class Removal { Surprise, Orderly };

struct Scenario {
    const char* name;
    Sent sent;
    Removal removal;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

const Scenario kScenarios[] = {
    {"SampleRateAgainstUnplug", Sent::SampleRate, Removal::Surprise},
    {"SampleRateAgainstRemoval", Sent::SampleRate, Removal::Orderly},
    {"WriteAndSaveParamsAgainstUnplug", Sent::WriteAndSaveParams, Removal::Surprise},
    {"WriteAndSaveParamsAgainstRemoval", Sent::WriteAndSaveParams, Removal::Orderly},
};

// A new interface each round gives every seed more chances to stop a request between its look
// at the device and its last use of it, a short stretch.
constexpr int kRounds = 48;
// Far more than a removal lets through before it refuses them.
constexpr size_t kMaxSends = 1000;
constexpr LONG kFullLevel = 128;  // a fader's top position

void SleepUntil(LONGLONG tick) {
    LARGE_INTEGER interval;
    interval.QuadPart = -(tick - sim::sched::Now());
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The request as its client builds it, from the settings block the device answers now: the
// rate in force, or the block with one level moved, in `block`. Neither reconfigures the
// engine, so that every one stays as short however often it is sent.
DeviceRequest BuildRequest(Sent sent, ControlClient& client, const UserPages& block) {
    DeviceRequest read = Request(DeviceRequestGroup::Panel, PanelReadParams);
    read.ParamsAddress = block.Address();
    EXPECT_TRUE(client.SendWin32(read).ok);
    DriverParams params;
    std::memcpy(&params, block.At(0), sizeof params);
    if (sent == Sent::SampleRate) {
        DeviceRequest request = Request(DeviceRequestGroup::Asio, AsioSetSampleRate);
        request.SampleRate = params.SampleRate;
        return request;
    }
    params.PlaybackLevelL = params.PlaybackLevelL == kFullLevel ? kFullLevel - 8 : kFullLevel;
    std::memcpy(block.At(0), &params, sizeof params);
    DeviceRequest request = Request(DeviceRequestGroup::Panel, PanelWriteAndSaveParams);
    request.ParamsAddress = block.Address();
    return request;
}

// Rounds of: a new interface plugged and started, a client process with the interface open,
// and from the tick at which the main thread takes the device away, the client's request sent
// from a thread of its own until it is refused. Served: the whole record came back. Refused:
// the answer of a device that is no longer started (invalid function), or of one whose removal
// has begun (access denied).
void RequestAgainstRemoval(const Scenario& scenario) {
    sim::Machine machine;
    test_drivers::ChildClient() = {};
    sim::pnp::RegisterDriver(driver_test::kUsbHardwareId, driver_test::kDriverName, DriverEntry);
    sim::pnp::RegisterDriver(driver_test::kChildHardwareId, driver_test::kChildDriverName,
                             test_drivers::ChildClientEntry);

    uint64_t points = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto usb = std::make_unique<sim::device::AudioInterface>();
        ASSERT_TRUE(machine.Plug(*usb));
        ControlClient client("asio host");
        ASSERT_TRUE(client.Open());
        UserPages block(1);
        const DeviceRequest request = BuildRequest(scenario.sent, client, block);
        // The child's user holds the bus interface: an orderly removal comes after the child's.
        if (scenario.removal == Removal::Orderly) {
            const std::vector<PDEVICE_OBJECT> children = sim::pnp::ChildrenOf(usb->Pdo());
            ASSERT_EQ(children.size(), 1u);
            ASSERT_EQ(sim::pnp::RemoveDevice(children[0]), STATUS_SUCCESS);
        }

        const LONGLONG meet = (sim::sched::Now() / sim::sched::kTicksPerMillisecond + 2) *
                              sim::sched::kTicksPerMillisecond;
        std::vector<Win32Reply> replies;
        {
            sim::sched::ScheduleWindow window;
            PKTHREAD sender = sim::sched::StartThread("asio host", [&] {
                SleepUntil(meet);
                do {
                    replies.push_back(client.SendWin32(request));
                } while (replies.back().ok && replies.size() < kMaxSends);
            }, client.Process());
            SleepUntil(meet);
            if (scenario.removal == Removal::Surprise) {
                machine.Unplug(*usb);
            } else {
                sim::PluggedDevice device{usb->Pdo()};
                EXPECT_EQ(machine.RemoveDevice(device), STATUS_SUCCESS);
            }
            KeWaitForSingleObject(sender, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(sender);
            points += window.Points();
        }
        machine.Settle();
        ASSERT_FALSE(replies.back().ok) << "still served after the removal";
        for (const Win32Reply& reply : replies) {
            if (reply.ok) {
                EXPECT_EQ(reply.bytesReturned, DeviceRequestBytes);
                continue;
            }
            EXPECT_TRUE(reply.error == ERROR_INVALID_FUNCTION || reply.error == ERROR_ACCESS_DENIED)
                << "error " << reply.error;
            EXPECT_EQ(reply.bytesReturned, 0u);
        }
        client.End();
        EXPECT_EQ(driver_test::DriverAllocations(), 0u) << "the released device left pool behind";
        EXPECT_EQ(sim::pnp::LoadedDriver(driver_test::kDriverName), nullptr);
    }
    sim::testing::ReportWindowPoints(points / kRounds);
}

class RemovalRaces : public ::testing::TestWithParam<Scenario> {};

TEST_P(RemovalRaces, ARequestIsServedByTheLiveDeviceOrRefusedAndNeverUsesItOnceFreed) {
    const Scenario& scenario = GetParam();
    sim::testing::ExpectNoFailingSeed(scenario.name, [&] { RequestAgainstRemoval(scenario); });
}

INSTANTIATE_TEST_SUITE_P(RequestsAndRemovals, RemovalRaces, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
