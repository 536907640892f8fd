#include "machine_session.h"

#include <gtest/gtest.h>

#include "ks_sim.h"
#include "objects/object_manager.h"
#include "pnp/pnp_manager.h"

namespace {

std::vector<std::wstring> FilterNames() {
    std::vector<std::wstring> names;
    for (const sim::ks::FilterView& filter : sim::ks::Filters()) names.push_back(filter.name);
    return names;
}

// On the simulated clock: both drivers from their modules, both filters, and the streams that
// the panel's 3/4 started running into the interface's OUT endpoint at 256 frames a period.
TEST(MachineSession, BootsBothDriversAndStartsTheStreamsAsThePanelDoes) {
    sim::frontend::MachineSession session;
    std::string error;
    ASSERT_TRUE(session.Start(false, error)) << error;
    EXPECT_EQ(sim::pnp::StateOf(session.Interface().Pdo()), sim::pnp::DeviceState::Started);
    EXPECT_EQ(FilterNames(), (std::vector<std::wstring>{L"QDR_Wave1", L"QDR_Mixer1"}));
    EXPECT_EQ(sim::frontend::DeviceInterfacePath().rfind(L"\\\\?\\", 0), 0u);

    ASSERT_NE(session.Status(), nullptr);
    session.Machine().RunFor(20);
    EXPECT_EQ(session.Status()->BufferFrames, LONG(sim::frontend::kPanelBufferFrames));
    // The driver's stored rate, until a pin asks for another.
    EXPECT_EQ(session.Status()->SampleRate, session.Interface().SampleRate(sim::device::kOutputEndpoint));
    EXPECT_EQ(session.Interface().SinkBitsPerSample(), 24u);
    EXPECT_FALSE(session.Interface().SinkSamples().empty()) << "the OUT endpoint receives (silence)";
}

}  // namespace
