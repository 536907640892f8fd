#include "settings_block.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <debug_log.h>
#include <io/io_manager.h>
#include <machine/machine.h>
#include <registry/registry.h>
#include <dispatcher/scheduler.h>

namespace {

constexpr ULONG kKeyType = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
constexpr GUID kMediaClass = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Records what the settings block asks of the engine and answers as the engine does.
class FakeEngine final : public ParamsEngine {
public:
    explicit FakeEngine(PDEVICE_OBJECT pdo) : pdo_(pdo) { ParamsSetDefaults(&fields.Params); }

    ParamsFields& ParamsState() override { return fields; }
    PDEVICE_OBJECT ParamsPdo() override { return pdo_; }
    NTSTATUS EngineSetBufferCount(ULONG count) override {
        calls.push_back("count " + std::to_string(count));
        if (count < 2 || count > 5) return STATUS_INVALID_PARAMETER;
        fields.Params.BufferCount = count;
        return STATUS_SUCCESS;
    }
    NTSTATUS EngineSetSampleRate(ULONG rate, ULONG formatFlag) override {
        calls.push_back("rate " + std::to_string(rate) + " flag " + std::to_string(formatFlag));
        if (rate != 44100 && rate != 48000 && rate != 96000) return STATUS_INVALID_PARAMETER;
        fields.Params.SampleRate = rate;
        return STATUS_SUCCESS;
    }
    ULONG RateNonPcmFlag() override { return nonPcmFlag; }

    ParamsFields fields{};
    ULONG nonPcmFlag = 0;
    std::vector<std::string> calls;

private:
    PDEVICE_OBJECT pdo_;
};

class SettingsBlock : public ::testing::Test {
protected:
    SettingsBlock() {
        folder_ = std::filesystem::temp_directory_path() /
                  ("kz5-settings-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        Boot();
    }
    ~SettingsBlock() override {
        Shutdown();
        std::filesystem::remove_all(folder_);
    }

    void Boot() {
        sim::KernelConfig config;
        config.stateFolder = folder_.string();
        machine_ = std::make_unique<sim::Machine>(config);
        sim::io::DeviceNodeInfo node;
        node.instancePath = L"USB\\VID_0A12&PID_5A05\\1";
        node.hardwareIds = {L"USB\\VID_0A12&PID_5A05"};
        node.classGuid = kMediaClass;
        pdo_ = sim::io::CreatePdo(node);
        ASSERT_NE(pdo_, nullptr);
        engine_ = std::make_unique<FakeEngine>(pdo_);
    }
    void Shutdown() {
        engine_.reset();
        if (pdo_) sim::io::DeleteDeviceNode(pdo_);
        pdo_ = nullptr;
        machine_.reset();
    }

    void Store(ULONG type, const void* data, ULONG size) {
        HANDLE key;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_, kKeyType, KEY_WRITE, &key), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"MixerKZ512");
        ASSERT_EQ(ZwSetValueKey(key, &name, 0, type, const_cast<void*>(data), size), STATUS_SUCCESS);
        ZwClose(key);
    }
    // The stored bytes and type, or nothing when there is no value.
    std::vector<UCHAR> Stored(ULONG* type = nullptr) {
        HANDLE key;
        EXPECT_EQ(IoOpenDeviceRegistryKey(pdo_, kKeyType, KEY_READ, &key), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"MixerKZ512");
        std::vector<UCHAR> buffer(1024);
        ULONG length = 0;
        NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                          ULONG(buffer.size()), &length);
        ZwClose(key);
        if (!NT_SUCCESS(status)) return {};
        auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer.data());
        if (type) *type = info->Type;
        return {info->Data, info->Data + info->DataLength};
    }
    static DriverParams AsParams(const std::vector<UCHAR>& bytes) {
        DriverParams block{};
        EXPECT_EQ(bytes.size(), sizeof(block));
        std::memcpy(&block, bytes.data(), std::min(bytes.size(), sizeof(block)));
        return block;
    }
    static std::vector<UCHAR> Bytes(const DriverParams& block) {
        auto* p = reinterpret_cast<const UCHAR*>(&block);
        return {p, p + sizeof(block)};
    }
    static DriverParams Defaults() {
        DriverParams block;
        ParamsSetDefaults(&block);
        return block;
    }

    std::filesystem::path folder_;
    std::unique_ptr<sim::Machine> machine_;
    PDEVICE_OBJECT pdo_ = nullptr;
    std::unique_ptr<FakeEngine> engine_;
};

TEST_F(SettingsBlock, NoStoredValueGivesTheDefaultsWithVersionOneZero) {
    ParamsInitializeLive(engine_.get());
    const DriverParams& live = engine_->fields.Params;
    EXPECT_EQ(live.SampleRate, 44100u);
    EXPECT_EQ(live.BufferFrames, 256u);
    EXPECT_EQ(live.BufferCount, 2u);
    EXPECT_EQ(live.DrvSet, 1u);
    EXPECT_EQ(live.RecordMute, 1u);
    for (const RoutingEntry& e : live.Routing) EXPECT_EQ(e.Enable | e.DestClient | e.Link, 0);
    EXPECT_EQ(live.VersionLetter, 0);
    EXPECT_EQ(live.VersionMajor, 1);
    EXPECT_EQ(live.VersionMinor, 0);
}

TEST_F(SettingsBlock, StoredValueOverlaysTheDefaultsByItsLength) {
    struct Case {
        const char* what;
        ULONG type;
        std::vector<ULONG> words;  // the stored value, as 32-bit words
        ULONG rate, frames, count, drvSet;
    };
    const Case cases[] = {
        {"12 bytes", REG_BINARY, {48000, 512, 3}, 48000, 512, 3, 1},
        {"another type", REG_DWORD, {96000}, 96000, 256, 2, 1},
        {"4 bytes beyond the fixed words", REG_BINARY, {48000, 64, 5, 7}, 48000, 64, 5, 7},
        {"longer than a block", REG_BINARY, std::vector<ULONG>(75, 48000), 44100, 256, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Store(c.type, c.words.data(), ULONG(c.words.size() * sizeof(ULONG)));
        DriverParams block = Defaults();
        ParamsLoad(engine_.get(), &block, ParamsBytes);
        EXPECT_EQ(block.SampleRate, c.rate);
        EXPECT_EQ(block.BufferFrames, c.frames);
        EXPECT_EQ(block.BufferCount, c.count);
        EXPECT_EQ(block.DrvSet, c.drvSet);
        EXPECT_EQ(block.RecordMute, 1u);
    }
}

TEST_F(SettingsBlock, CheckReplacesOutOfRangeValues) {
    struct Case {
        ULONG rate, frames, count;
        ULONG wantRate, wantFrames, wantCount;
    };
    const Case cases[] = {
        {22050, 16, 1, 44100, 1024, 4},  {48000, 2048, 6, 48000, 1024, 4},
        {96000, 32, 2, 96000, 32, 2},    {44100, 1024, 5, 44100, 1024, 5},
        {0, 31, 0, 44100, 1024, 4},      {48001, 1025, 9, 44100, 1024, 4},
    };
    for (const Case& c : cases) {
        DriverParams block = Defaults();
        block.SampleRate = c.rate;
        block.BufferFrames = c.frames;
        block.BufferCount = c.count;
        ParamsCheck(&block);
        EXPECT_EQ(block.SampleRate, c.wantRate) << c.rate;
        EXPECT_EQ(block.BufferFrames, c.wantFrames) << c.frames;
        EXPECT_EQ(block.BufferCount, c.wantCount) << c.count;
    }
}

TEST_F(SettingsBlock, CheckBoundsRoutingEntriesAndLinkAtLoad) {
    DriverParams stored = Defaults();
    stored.Routing[1] = {1, 0, 7, 1, 2, 0, 5};     // client 7, channel 2, link 5
    stored.Routing[5] = {1, 0, 2, 1, 2, 0, -2};    // channel 2 in entry 5, link -2
    stored.Routing[6] = {1, 1, 3, 1, 1, 0, 1};     // in range
    stored.Routing[7] = {1, 1, -1, 1, -1, 0, -1};  // negative client and channel
    Store(REG_BINARY, &stored, sizeof(stored));

    ParamsInitializeLive(engine_.get());
    const RoutingEntry* r = engine_->fields.Params.Routing;
    EXPECT_EQ(r[1].DestClient, 0);
    EXPECT_EQ(r[1].DestChannel, 1);
    EXPECT_EQ(r[1].Link, -1);
    EXPECT_EQ(r[5].DestClient, 2);
    EXPECT_EQ(r[5].DestChannel, 1);
    EXPECT_EQ(r[5].Link, -1);
    EXPECT_EQ(r[6].DestClient, 3);
    EXPECT_EQ(r[6].DestChannel, 1);
    EXPECT_EQ(r[6].Link, 1);
    EXPECT_EQ(r[7].DestClient, 0);
    EXPECT_EQ(r[7].DestChannel, 1);
    // The stored routing acts from initialisation until the first apply.
    EXPECT_EQ(r[6].Enable, 1);
}

TEST_F(SettingsBlock, ApplyKeepsRoutingOutOfTheLiveBlockAndStoresTheClientsBlock) {
    ParamsInitializeLive(engine_.get());
    engine_->nonPcmFlag = 1;
    DriverParams sent = Defaults();
    sent.SampleRate = 48000;
    sent.BufferCount = 9;  // refused: the count in force comes back
    sent.BufferFrames = 512;
    sent.PlaybackLevelL = -12;
    sent.MonitorForce = 1;
    for (RoutingEntry& e : sent.Routing) e = {1, 1, 2, 1, 1, 1, 0};
    sent.VersionLetter = 'B';

    DriverParams block = sent;
    ParamsApply(engine_.get(), &block);

    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"count 9", "rate 48000 flag 1"}));
    EXPECT_EQ(block.BufferCount, 2u);
    EXPECT_EQ(block.SampleRate, 48000u);

    const DriverParams& live = engine_->fields.Params;
    EXPECT_EQ(live.SampleRate, 48000u);
    EXPECT_EQ(live.BufferCount, 2u);
    EXPECT_EQ(live.BufferFrames, 512u);
    EXPECT_EQ(live.PlaybackLevelL, -12);
    EXPECT_EQ(live.VersionLetter, 'B');
    EXPECT_EQ(live.MonitorForce, 0u);
    for (const RoutingEntry& e : live.Routing) {
        EXPECT_EQ(e.Enable | e.InboundCount | e.DestClient | e.DestSide | e.DestChannel | e.Mute |
                      e.Link,
                  0);
    }

    DriverParams expected = sent;
    expected.BufferCount = 2;
    ULONG type = 0;
    EXPECT_EQ(Stored(&type), Bytes(expected));
    EXPECT_EQ(type, ULONG(REG_BINARY));
}

TEST_F(SettingsBlock, ApplyOfTheRatesInForceCallsNothing) {
    ParamsInitializeLive(engine_.get());
    DriverParams block = engine_->fields.Params;
    block.SampleRate = 32000;  // refused by the engine
    ParamsApply(engine_.get(), &block);
    EXPECT_EQ(engine_->calls, (std::vector<std::string>{"rate 32000 flag 0"}));
    EXPECT_EQ(block.SampleRate, 44100u);

    engine_->calls.clear();
    block = engine_->fields.Params;
    ParamsApply(engine_.get(), &block);
    EXPECT_TRUE(engine_->calls.empty());
}

TEST_F(SettingsBlock, RefreshParamsVersionCopiesTheEnginesVersionBytes) {
    ParamsInitializeLive(engine_.get());
    EXPECT_EQ(RefreshParamsVersion(engine_.get()), &engine_->fields.Params);
    EXPECT_EQ(engine_->fields.Params.VersionMajor, 0);  // the engine's bytes stay 0
    engine_->fields.VersionBytes[0] = 'C';
    engine_->fields.VersionBytes[1] = 2;
    engine_->fields.VersionBytes[2] = 7;
    const DriverParams* live = RefreshParamsVersion(engine_.get());
    EXPECT_EQ(live->VersionLetter, 'C');
    EXPECT_EQ(live->VersionMajor, 2);
    EXPECT_EQ(live->VersionMinor, 7);
}

TEST_F(SettingsBlock, FailedSaveReturnsTheStatusOfItsFirstFailingStep) {
    DriverParams block = Defaults();
    sim::reg::FailNextOpens(1);
    EXPECT_EQ(ParamsSave(engine_.get(), &block, ParamsBytes), STATUS_INSUFFICIENT_RESOURCES);
    sim::reg::FailNextSetValues(1);
    EXPECT_EQ(ParamsSave(engine_.get(), &block, ParamsBytes), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(ParamsSave(engine_.get(), &block, ParamsBytes), STATUS_SUCCESS);
    EXPECT_EQ(Stored(), Bytes(block));
}

TEST_F(SettingsBlock, StoredValueSurvivesARestartOfTheMachine) {
    DriverParams block = Defaults();
    block.SampleRate = 96000;
    block.BufferFrames = 128;
    block.Routing[3] = {1, 0, 1, 1, 0, 0, -1};
    ASSERT_EQ(ParamsSave(engine_.get(), &block, ParamsBytes), STATUS_SUCCESS);

    Shutdown();
    Boot();
    ParamsInitializeLive(engine_.get());
    EXPECT_EQ(engine_->fields.Params.SampleRate, 96000u);
    EXPECT_EQ(engine_->fields.Params.BufferFrames, 128u);
    EXPECT_EQ(engine_->fields.Params.Routing[3].Enable, 1);
}

TEST_F(SettingsBlock, SaveThreadStoresTheLiveBlockAndAFailedStartTriesAgain) {
    ParamsInitializeLive(engine_.get());
    engine_->fields.Params.BufferFrames = 128;
    engine_->fields.Params.PlaybackLevelR = -3;

    sim::dbg::Clear();
    sim::sched::FailNextThreadCreations(1);
    MyThreadStart(engine_.get());
    EXPECT_EQ(engine_->fields.SaveThreadRunning, 0);
    EXPECT_NE(sim::dbg::Text().find("MyThreadStart ERROR PsCreateSystemThread \n"),
              std::string::npos);
    EXPECT_TRUE(Stored().empty());

    MyThreadStart(engine_.get());
    ParamsWaitForSaveThread(engine_.get());
    EXPECT_EQ(engine_->fields.SaveThreadRunning, 0);
    DriverParams stored = AsParams(Stored());
    EXPECT_EQ(stored.BufferFrames, 128u);
    EXPECT_EQ(stored.PlaybackLevelR, -3);
    EXPECT_EQ(stored.SampleRate, 44100u);
    EXPECT_EQ(Stored(), Bytes(engine_->fields.Params));

    // A second start after the first thread ended runs again.
    engine_->fields.Params.PlaybackLevelR = -9;
    MyThreadStart(engine_.get());
    ParamsWaitForSaveThread(engine_.get());
    EXPECT_EQ(AsParams(Stored()).PlaybackLevelR, -9);
}

// The mixer reads the live routing at DISPATCH_LEVEL on another processor while a client's
// block is applied: it must never see the client's routing, and the thread sanitizer must
// find nothing to report.
TEST_F(SettingsBlock, ConcurrentReaderNeverSeesAppliedRouting) {
    ParamsInitializeLive(engine_.get());
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    const DriverParams& live = engine_->fields.Params;
    std::thread mixer([&] {
        while (!stop.load()) {
            for (const RoutingEntry& e : live.Routing) {
                if (ReadParamsWord(e.Enable) || ReadParamsWord(e.Link)) seen.fetch_add(1);
            }
            if (ReadParamsWord(live.MonitorForce)) seen.fetch_add(1);
        }
    });
    for (int i = 0; i < 50; ++i) {
        DriverParams block = live;
        for (RoutingEntry& e : block.Routing) e = {1, 1, 1, 1, 1, 1, 1};
        block.MonitorForce = 1;
        ParamsApply(engine_.get(), &block);
    }
    stop = true;
    mixer.join();
    EXPECT_EQ(seen.load(), 0);
}

}  // namespace
