// Group 2 of the control request from user mode, as the ASIO driver sends it: the busy query,
// shared blocks (allocation, refusal, replacement, freeing, bad result addresses, a full table),
// channel buffers and their translation, what starts and stops the streams, the status view of
// group 2 between two processes, and what the end of a process or of its last handle releases.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "control_requests.h"
#include "control_test_support.h"
#include "device_list.h"
#include "device_operations.h"
#include "device_test_support.h"
#include "driver_test_support.h"
#include "engine_control.h"
#include "process_handles.h"
#include "shared_blocks.h"
#include "usb_audio_engine.h"

namespace {

using control_test::ControlClient;
using control_test::Reply;
using control_test::Request;
using control_test::UserPages;
using device_test::AsPointer;
using device_test::ReadUser;
using namespace DeviceRequestCode;

constexpr ULONG kAsio = DeviceRequestGroup::Asio;
constexpr ULONG64 kKey = 0x4B5A0001;
constexpr ULONG kBlockBytes = 32768;
constexpr ULONG64 kSentAddress = 0x1111222233334444ull;  // a variable's content before a call
constexpr ULONG kStreamingFrames = 256;

DeviceRequest MapBlock(ULONG64 key, ULONG bytes, ULONG64 resultAddress) {
    DeviceRequest request = Request(kAsio, AsioMapSharedBlock);
    request.BlockKey = key;
    request.Bytes = bytes;
    request.ResultAddress = resultAddress;
    return request;
}

DeviceRequest ChannelBuffer(ULONG direction, ULONG channel, ULONG half, ULONG64 address,
                            ULONG stride, ULONG64 key = kKey) {
    DeviceRequest request = Request(kAsio, AsioSetChannelBuffer);
    request.Direction = direction;
    request.Channel = channel;
    request.Half = half;
    request.BufferUserAddress = address;
    request.Stride = stride;
    request.BlockKey = key;
    return request;
}

DeviceRequest Streaming(ULONG code, ULONG on, ULONG outputMask, ULONG inputMask) {
    DeviceRequest request = Request(kAsio, code);
    request.On = on;
    if (code == AsioSetChannelMask) {
        request.Mask = outputMask | (inputMask << 2);
    } else {
        request.OutputMask = outputMask;
        request.InputMask = inputMask;
    }
    return request;
}

DeviceRequest MapStatus(ULONG map, ULONG64 address = 0, ULONG64 handle = 0) {
    DeviceRequest request = Request(kAsio, AsioMapStatusBlock);
    request.Map = map;
    request.UserAddress = address;
    request.MappingHandle = handle;
    return request;
}

// The FDO of the driver on a plugged interface's stack.
PDEVICE_OBJECT FdoOf(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver) {
    for (PDEVICE_OBJECT d = pdo ? pdo->AttachedDevice : nullptr; d; d = d->AttachedDevice)
        if (d->DriverObject == driver) return d;
    return nullptr;
}

const ChannelTableEntry& Entry(UsbAudioEngine* engine, ULONG direction, ULONG channel,
                               ULONG half) {
    return engine->ChannelTable[ChannelTableIndex(AudioClient::ASIO, direction, channel, half)];
}

class AsioRequests : public driver_test::DriverOnMachine {
protected:
    AsioRequests() { EXPECT_TRUE(host_.Open()); }

    UsbAudioEngine* Engine() { return Ext()->AudioDevice->Engine; }
    bool StreamsRun() { return Engine()->OutStream != nullptr && Engine()->InStream != nullptr; }
    ULONG Views(const ControlClient& client) { return sim::mm::ViewCount(client.Process()); }
    SIZE_T BlockPool() { return sim::pool::Counts("Qvx2").allocations; }

    // The caller's variable that receives a block's address.
    ULONG64* Variable() { return reinterpret_cast<ULONG64*>(variable_.At(0)); }
    ULONG64 VariableAddress() { return variable_.Address(); }

    // Maps a block for the host; its user address, 0 when none was written.
    ULONG64 MapHostBlock(ULONG64 key = kKey, ULONG bytes = kBlockBytes) {
        *Variable() = kSentAddress;
        const Reply reply = host_.Send(MapBlock(key, bytes, VariableAddress()));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        return *Variable();
    }
    // The host's block under `key`, as the kernel records it.
    AsioSharedBlock* HostBlock(ULONG64 key = kKey) {
        ControlClient::Inside in(host_);
        return SharedBlockFind(key);
    }
    NTSTATUS SetBufferFrames() {
        DeviceRequest request = Request(DeviceRequestGroup::Panel, PanelSetBufferFrames);
        request.BufferFrames = kStreamingFrames;
        request.Force = 1;
        return host_.Send(request).status;
    }

    ControlClient host_{"asio host"};
    UserPages variable_{1};
};

// The codes that answer without a device-wide effect: their status and the fields they write;
// what they do not write comes back as sent.
TEST_F(AsioRequests, UnlistedCodesFailAndRepliesWriteOnlyTheirFields) {
    struct Case {
        ULONG code;
        NTSTATUS status;
        ULONG onReply;  // the word at 0x40 after the call
    };
    constexpr ULONG kSent = 0xA5A5A5A5;
    const Case cases[] = {
        {0, STATUS_INVALID_PARAMETER, kSent},
        {6, STATUS_INVALID_PARAMETER, kSent},
        {12, STATUS_INVALID_PARAMETER, kSent},
        {13, STATUS_INVALID_PARAMETER, kSent},
        {15, STATUS_INVALID_PARAMETER, kSent},
        {AsioReadCounter, STATUS_SUCCESS, 0},
        {AsioQueryBusy, STATUS_SUCCESS, 0},
        {AsioSetChannelMask, STATUS_SUCCESS, 0},  // Mask 0: no channel changes
        {AsioSetStreaming, STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        DeviceRequest request = Request(kAsio, c.code);
        request.On = kSent;
        request.Reserved60 = 0x77;
        const Reply reply = host_.Send(request);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.request.On, c.onReply);
        DeviceRequest expected = request;
        expected.On = c.onReply;
        EXPECT_EQ(std::memcmp(&reply.request, &expected, sizeof expected), 0);
    }
    EXPECT_FALSE(StreamsRun());
}

TEST_F(AsioRequests, QueryBusyLooksAtChannelZeroAndTheLivenessCount) {
    struct Case {
        const char* name;
        ULONG outputMask;
        ULONG inputMask;
        ULONG idleCount;
        ULONG busy;
    };
    const Case cases[] = {
        {"only output channel 1", 2, 0, 0, 0},
        {"only input channel 1", 0, 2, 0, 0},
        {"output channel 0", 1, 0, 0, 1},
        {"input channel 0", 0, 1, 9, 1},
        {"input channel 0, host gone quiet", 0, 1, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(host_.Send(Streaming(AsioSetStreaming, 1, c.outputMask, c.inputMask)).status,
                  STATUS_SUCCESS);
        Ext()->AudioDevice->Status->AsioIdleCount = c.idleCount;
        DeviceRequest request = Request(kAsio, AsioQueryBusy);
        request.Busy = 0xFF;
        EXPECT_EQ(host_.Send(request).request.Busy, c.busy);
        host_.Send(Streaming(AsioSetStreaming, 0, 3, 3));
    }
}

TEST_F(AsioRequests, ABlockIsMappedIntoTheCallerAndTheKernelSeesItsBytes) {
    const ULONG64 address = MapHostBlock();
    ASSERT_NE(address, 0u);
    ASSERT_NE(address, kSentAddress);
    EXPECT_FALSE(sim::mm::IsKernelAddress(AsPointer(address), kBlockBytes));
    EXPECT_EQ(Views(host_), 1u);
    AsioSharedBlock* block = HostBlock();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->UserAddress, address);
    EXPECT_EQ(block->Process, host_.Process());

    // The host writes its buffers; the kernel reads the same bytes, and the other way round.
    auto* user = static_cast<UCHAR*>(AsPointer(address));
    auto* kernel = static_cast<UCHAR*>(block->KernelAddress);
    EXPECT_EQ(ReadUser(address + kBlockBytes - 4, 4), std::vector<UCHAR>(4, 0)) << "zeroed";
    user[0] = 0x12;
    user[kBlockBytes - 1] = 0x34;
    EXPECT_EQ(kernel[0], 0x12);
    EXPECT_EQ(kernel[kBlockBytes - 1], 0x34);
    kernel[100] = 0x56;
    EXPECT_EQ(user[100], 0x56);
}

TEST_F(AsioRequests, AReplacementWhileAnAsioChannelRunsIsRefusedAndTheOldBlockStays) {
    const ULONG64 address = MapHostBlock();
    ASSERT_NE(address, 0u);
    ASSERT_EQ(host_.Send(Streaming(AsioSetStreaming, 1, 1, 0)).status, STATUS_SUCCESS);

    *Variable() = kSentAddress;
    const Reply reply = host_.Send(MapBlock(kKey, kBlockBytes, VariableAddress()));
    EXPECT_EQ(reply.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(*Variable(), 0u);
    ASSERT_NE(HostBlock(), nullptr);
    EXPECT_EQ(HostBlock()->UserAddress, address);
    EXPECT_EQ(ReadUser(address, 4).size(), 4u);

    // Once the channel stops the replacement goes through: the old view goes.
    host_.Send(Streaming(AsioSetStreaming, 0, 1, 0));
    const ULONG64 replaced = MapHostBlock();
    EXPECT_NE(replaced, 0u);
    EXPECT_EQ(Views(host_), 1u);
    EXPECT_EQ(SharedBlockCount(), 1u);
    EXPECT_EQ(BlockPool(), 2u) << "one record and one block";
}

TEST_F(AsioRequests, BytesZeroFreesTheBlockAndTooLargeARequestIsRefused) {
    ASSERT_NE(MapHostBlock(), 0u);
    *Variable() = kSentAddress;
    EXPECT_EQ(host_.Send(MapBlock(kKey, 0, VariableAddress())).status, STATUS_SUCCESS);
    EXPECT_EQ(*Variable(), kSentAddress) << "a free writes nothing";
    EXPECT_EQ(HostBlock(), nullptr);
    EXPECT_EQ(Views(host_), 0u);
    EXPECT_EQ(BlockPool(), 0u);

    struct Case {
        ULONG bytes;
        NTSTATUS status;
        bool block;
    };
    const Case cases[] = {
        {SharedBlockMaxBytes + 1, STATUS_UNSUCCESSFUL, false},
        {0xFFFFFFFF, STATUS_UNSUCCESSFUL, false},
        {SharedBlockMaxBytes, STATUS_SUCCESS, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        *Variable() = kSentAddress;
        EXPECT_EQ(host_.Send(MapBlock(kKey + c.bytes, c.bytes, VariableAddress())).status,
                  c.status);
        EXPECT_EQ(*Variable() != 0, c.block);
        EXPECT_EQ(HostBlock(kKey + c.bytes) != nullptr, c.block);
    }
    EXPECT_EQ(SharedBlockCount(), 1u);

    // Key 0 allocates nothing and succeeds.
    *Variable() = kSentAddress;
    EXPECT_EQ(host_.Send(MapBlock(0, kBlockBytes, VariableAddress())).status, STATUS_SUCCESS);
    EXPECT_EQ(*Variable(), kSentAddress);
    EXPECT_EQ(SharedBlockCount(), 1u);
}

TEST_F(AsioRequests, ABadResultAddressFailsAndKeepsTheOldBlock) {
    const ULONG64 address = MapHostBlock();
    ASSERT_NE(address, 0u);
    UserPages pages(2);
    pages.Unmap(1);
    const ULONG64 badAddresses[] = {
        pages.Address(UserPages::PageBytes()),       // unmapped
        pages.Address(UserPages::PageBytes() - 4),   // its second half unmapped
        control_test::UserAddressOf(Engine()),       // kernel memory
        0,
    };
    for (ULONG64 bad : badAddresses) {
        SCOPED_TRACE(bad);
        const Reply reply = host_.Send(MapBlock(kKey, kBlockBytes, bad));
        EXPECT_FALSE(NT_SUCCESS(reply.status));
        ASSERT_NE(HostBlock(), nullptr);
        EXPECT_EQ(HostBlock()->UserAddress, address);
        EXPECT_EQ(ReadUser(address, 4).size(), 4u) << "still mapped";
        EXPECT_EQ(Views(host_), 1u) << "no new view stays";
        EXPECT_EQ(BlockPool(), 2u);
    }
    // The same for a new key: nothing is made.
    EXPECT_FALSE(NT_SUCCESS(host_.Send(MapBlock(kKey + 1, kBlockBytes, 0)).status));
    EXPECT_EQ(SharedBlockCount(), 1u);
}

TEST_F(AsioRequests, AFullTableReleasesTheNewBlockAndAnswersNone) {
    for (ULONG64 key = 1; key <= SharedBlockSlots; ++key) ASSERT_NE(MapHostBlock(key), 0u);
    const SIZE_T pool = BlockPool();
    *Variable() = kSentAddress;
    EXPECT_EQ(host_.Send(MapBlock(99, kBlockBytes, VariableAddress())).status, STATUS_SUCCESS);
    EXPECT_EQ(*Variable(), 0u);
    EXPECT_EQ(BlockPool(), pool);
    EXPECT_EQ(Views(host_), SharedBlockSlots);
}

TEST_F(AsioRequests, AChannelBufferIsTranslatedInsideTheCallersBlockOnly) {
    const ULONG64 address = MapHostBlock();
    ASSERT_NE(address, 0u);
    AsioSharedBlock* block = HostBlock();
    auto* kernel = static_cast<PUCHAR>(block->KernelAddress);
    UserPages elsewhere(1);
    ControlClient other("other host");
    ASSERT_TRUE(other.Open());

    struct Case {
        const char* name;
        ControlClient* client;
        ULONG64 address;
        ULONG64 key;
        PUCHAR samples;  // null: an empty entry
    };
    const Case cases[] = {
        {"at the block's start", &host_, address, kKey, kernel},
        {"inside", &host_, address + 4096 + 8, kKey, kernel + 4096 + 8},
        {"its last byte", &host_, address + kBlockBytes - 1, kKey, kernel + kBlockBytes - 1},
        {"one past its end", &host_, address + kBlockBytes, kKey, nullptr},
        {"below it", &host_, address - 4, kKey, nullptr},
        {"outside every block", &host_, elsewhere.Address(), kKey, nullptr},
        {"another key", &host_, address, kKey + 1, nullptr},
        {"another process", &other, address, kKey, nullptr},
        {"address 0", &host_, 0, kKey, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A whole entry first, so that an empty one shows.
        ASSERT_EQ(host_.Send(ChannelBuffer(1, 1, 0, address + 64, 2)).status, STATUS_SUCCESS);
        ASSERT_NE(Entry(Engine(), 1, 1, 0).Samples, nullptr);
        EXPECT_EQ(c.client->Send(ChannelBuffer(1, 1, 0, c.address, 3, c.key)).status,
                  STATUS_SUCCESS);
        const ChannelTableEntry& entry = Entry(Engine(), 1, 1, 0);
        EXPECT_EQ(reinterpret_cast<PUCHAR>(entry.Samples), c.samples);
        EXPECT_EQ(entry.Stride, 3);
        EXPECT_EQ(entry.End, c.samples ? kernel + kBlockBytes : nullptr)
            << "the block's end bounds the entry";
    }

    // A direction, channel or half other than 0 or 1 changes nothing.
    ASSERT_EQ(host_.Send(ChannelBuffer(0, 0, 1, address, 2)).status, STATUS_SUCCESS);
    for (const DeviceRequest& request :
         {ChannelBuffer(2, 0, 1, 0, 5), ChannelBuffer(0, 2, 1, 0, 5), ChannelBuffer(0, 0, 2, 0, 5)})
        EXPECT_EQ(host_.Send(request).status, STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(Entry(Engine(), 0, 0, 1).Samples), kernel);
    EXPECT_EQ(Entry(Engine(), 0, 0, 1).Stride, 2);
}

// A block used by two devices: its free empties the entries of both before it goes, so no
// completion of either reads or writes freed memory.
TEST_F(AsioRequests, FreeingOrReplacingABlockEmptiesTheEntriesOfEveryDevice) {
    auto second = std::make_unique<sim::device::AudioInterface>(
        sim::device::AudioInterfaceKnobs{}, 2);
    machine.Plug(*second);
    PDEVICE_OBJECT secondFdo = FdoOf(second->Pdo(), Driver());
    ASSERT_NE(secondFdo, nullptr);
    UsbAudioEngine* secondEngine = FdoExtensionOf(secondFdo)->AudioDevice->Engine;
    EXPECT_EQ(DeviceListCount(), 2u);
    // The host's second handle, on the second device.
    std::wstring secondPath;
    for (const sim::io::InterfaceInfo& info : sim::io::EnabledInterfaces(DeviceInterfaceGuid))
        if (info.pdo == second->Pdo()) secondPath = L"\\\\?\\" + info.symbolicLink.substr(4);
    ASSERT_FALSE(secondPath.empty());
    HANDLE secondHandle;
    {
        ControlClient::Inside in(host_);
        secondHandle = CreateFileW(secondPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ASSERT_NE(secondHandle, INVALID_HANDLE_VALUE);
    auto sendSecond = [&](DeviceRequest request) {
        ControlClient::Inside in(host_);
        IO_STATUS_BLOCK io{};
        return sim::io::DeviceIoControlFile(secondHandle, IOCTL_DEVICE_REQUEST, &request,
                                            sizeof request, &request, sizeof request, &io);
    };
    ASSERT_NE(Engine(), secondEngine);

    enum class Release { Free, Replace };
    for (Release how : {Release::Free, Release::Replace}) {
        SCOPED_TRACE(int(how));
        const ULONG64 address = MapHostBlock();
        ASSERT_NE(address, 0u);
        ASSERT_EQ(host_.Send(ChannelBuffer(1, 0, 0, address, 2)).status, STATUS_SUCCESS);
        ASSERT_EQ(host_.Send(ChannelBuffer(0, 1, 1, address + 1024, 2)).status, STATUS_SUCCESS);
        ASSERT_EQ(sendSecond(ChannelBuffer(1, 0, 1, address + 2048, 2)), STATUS_SUCCESS);
        ASSERT_EQ(sendSecond(ChannelBuffer(0, 0, 0, address + 4096, 2)), STATUS_SUCCESS);
        UsbAudioEngine* engines[] = {Engine(), secondEngine};
        ULONG set = 0;
        for (UsbAudioEngine* engine : engines)
            for (ULONG e = 0; e < 8; ++e)
                set += engine->ChannelTable[ChannelTableIndex(AudioClient::ASIO, e / 4, (e / 2) % 2,
                                                              e % 2)].Samples != nullptr;
        ASSERT_EQ(set, 4u);
        // Both engines stream and serve the host's channels out of the block.
        ASSERT_EQ(host_.Send(Streaming(AsioSetStreaming, 1, 3, 3)).status, STATUS_SUCCESS);
        ASSERT_EQ(sendSecond(Streaming(AsioSetStreaming, 1, 3, 3)), STATUS_SUCCESS);
        ASSERT_EQ(SetBufferFrames(), STATUS_SUCCESS);
        DeviceRequest frames = Request(DeviceRequestGroup::Panel, PanelSetBufferFrames);
        frames.BufferFrames = kStreamingFrames;
        frames.Force = 1;
        ASSERT_EQ(sendSecond(frames), STATUS_SUCCESS);
        machine.RunFor(20);

        if (how == Release::Free) {
            EXPECT_EQ(host_.Send(MapBlock(kKey, 0, 0)).status, STATUS_SUCCESS);
        } else {
            // A liveness word that any process can write lets the replacement through while
            // the channels run: the old block's entries are emptied all the same.
            Ext()->AudioDevice->Status->AsioIdleCount = 10;
            EXPECT_NE(MapHostBlock(), 0u);
        }
        for (UsbAudioEngine* engine : engines)
            for (ULONG e = 0; e < 8; ++e)
                EXPECT_EQ(engine->ChannelTable[ChannelTableIndex(AudioClient::ASIO, e / 4,
                                                                 (e / 2) % 2, e % 2)]
                              .Samples,
                          nullptr)
                    << "entry " << e;
        machine.RunFor(20);  // the engines go on without the block
        EXPECT_TRUE(StreamsRun());
        host_.Send(Streaming(AsioSetStreaming, 0, 3, 3));
        sendSecond(Streaming(AsioSetStreaming, 0, 3, 3));
        host_.Send(MapBlock(kKey, 0, 0));
    }
    host_.CloseInProcess(secondHandle);
    machine.Unplug(*second);
    EXPECT_EQ(DeviceListCount(), 1u);
}

TEST_F(AsioRequests, ChannelRequestsNeverStartTheStreams) {
    for (ULONG code : {AsioSetChannelMask, AsioSetStreaming}) {
        SCOPED_TRACE(code);
        const Reply reply = host_.Send(Streaming(code, 1, 3, 3));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.request.On, 0u);
        EXPECT_FALSE(StreamsRun());
        EXPECT_EQ(IsChannelActive(Engine(), AudioClient::ASIO, Direction::Output, 1), 1u);
        EXPECT_EQ(IsChannelActive(Engine(), AudioClient::ASIO, Direction::Input, 0), 1u);
        host_.Send(Streaming(code, 0, 3, 3));
        EXPECT_EQ(IsChannelActive(Engine(), AudioClient::ASIO, Direction::Input, 0), 0u);
    }
    // Only the named channels change.
    host_.Send(Streaming(AsioSetChannelMask, 1, 2, 1));
    EXPECT_EQ(Engine()->ActiveMasks[ActiveMaskIndex(AudioClient::ASIO, Direction::Output)], 2u);
    EXPECT_EQ(Engine()->ActiveMasks[ActiveMaskIndex(AudioClient::ASIO, Direction::Input)], 1u);
    EXPECT_FALSE(StreamsRun());
}

// With the streams running and an ASIO channel started, turning it off: 2/7 looks at idleness
// before (a channel was started: the streams go on), 2/4 after (none is left: they stop).
TEST_F(AsioRequests, TurningTheLastChannelOffStopsTheStreamsOnlyForTheChannelMask) {
    struct Case {
        ULONG code;
        bool runningAfter;
    };
    for (const Case c : {Case{AsioSetStreaming, true}, Case{AsioSetChannelMask, false}}) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(SetBufferFrames(), STATUS_SUCCESS);
        ASSERT_TRUE(StreamsRun());
        ASSERT_EQ(host_.Send(Streaming(c.code, 1, 1, 0)).status, STATUS_SUCCESS);
        machine.RunFor(10);
        EXPECT_TRUE(StreamsRun());
        EXPECT_EQ(host_.Send(Streaming(c.code, 0, 1, 0)).status, STATUS_SUCCESS);
        EXPECT_EQ(FindActiveClient(Ext()->AudioDevice, -1, -1), 0u);
        EXPECT_EQ(StreamsRun(), c.runningAfter);
    }
    // 2/7 with On 0 and nothing started stops them.
    ASSERT_EQ(SetBufferFrames(), STATUS_SUCCESS);
    EXPECT_EQ(host_.Send(Streaming(AsioSetStreaming, 0, 0, 0)).status, STATUS_SUCCESS);
    EXPECT_FALSE(StreamsRun());
}

TEST_F(AsioRequests, EngineStateStopsOrPreparesWithoutStarting) {
    ASSERT_EQ(SetBufferFrames(), STATUS_SUCCESS);
    ASSERT_TRUE(StreamsRun());
    ASSERT_EQ(host_.Send(Streaming(AsioSetStreaming, 1, 1, 1)).status, STATUS_SUCCESS);
    DeviceRequest stop = Request(kAsio, AsioSetEngineState);
    stop.On = 0;
    EXPECT_EQ(host_.Send(stop).status, STATUS_SUCCESS);
    EXPECT_FALSE(StreamsRun()) << "stopped with channels started";
    DeviceRequest prepare = Request(kAsio, AsioSetEngineState);
    prepare.On = 1;
    const Reply reply = host_.Send(prepare);
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.request.On, 1u) << "2/8 writes no reply";
    EXPECT_FALSE(StreamsRun());
}

TEST_F(AsioRequests, TheStatusViewBelongsToTheProcessThatMappedIt) {
    const Reply mapped = host_.Send(MapStatus(1));
    ASSERT_EQ(mapped.status, STATUS_SUCCESS);
    const ULONG64 address = mapped.request.UserAddress;
    ASSERT_NE(address, 0u);
    EXPECT_NE(mapped.request.MappingHandle, 0u);

    ControlClient other("other");
    ASSERT_TRUE(other.Open());
    for (ULONG map : {0u, 1u}) {
        SCOPED_TRACE(map);
        const Reply reply = other.Send(MapStatus(map, 7, 9));
        EXPECT_EQ(reply.status, STATUS_SUCCESS);
        EXPECT_EQ(reply.request.UserAddress, 7u) << "as sent";
        EXPECT_EQ(reply.request.MappingHandle, 9u);
        EXPECT_EQ(Views(other), 0u);
        EXPECT_EQ(Views(host_), 1u);
        EXPECT_EQ(ReadUser(address, sizeof(DriverStatusBlock)).size(), sizeof(DriverStatusBlock))
            << "the owner's view stays readable";
    }
    // The owner maps again: a fresh view, the old one released.
    const Reply again = host_.Send(MapStatus(1));
    EXPECT_NE(again.request.MappingHandle, mapped.request.MappingHandle);
    EXPECT_EQ(Views(host_), 1u);
    EXPECT_EQ(host_.Send(MapStatus(0)).status, STATUS_SUCCESS);
    EXPECT_EQ(Views(host_), 0u);
    // Free again: another process maps it.
    EXPECT_NE(other.Send(MapStatus(1)).request.UserAddress, 0u);
    EXPECT_EQ(Views(other), 1u);
}

// Closing the last handle or ending the process releases its views and blocks, and the channel
// entries that point into them; another process's are untouched.
TEST_F(AsioRequests, TheCleanupOfAProcessesLastHandleReleasesItsViewsAndBlocks) {
    enum class Release { CloseLastHandle, EndProcess };
    for (Release how : {Release::CloseLastHandle, Release::EndProcess}) {
        SCOPED_TRACE(int(how));
        ControlClient client("asio host");
        ControlClient bystander("panel");
        ASSERT_TRUE(client.Open());
        ASSERT_TRUE(bystander.Open());
        DeviceRequest panelView = Request(DeviceRequestGroup::Panel, PanelMapStatusBlock);
        panelView.Map = 1;
        ASSERT_NE(bystander.Send(panelView).request.UserAddress, 0u);
        UserPages variable(1);
        ASSERT_EQ(client.Send(MapBlock(kKey, kBlockBytes, variable.Address())).status,
                  STATUS_SUCCESS);
        const ULONG64 block = *reinterpret_cast<ULONG64*>(variable.At(0));
        ASSERT_NE(block, 0u);
        ASSERT_EQ(client.Send(ChannelBuffer(1, 0, 0, block, 2)).status, STATUS_SUCCESS);
        ASSERT_NE(client.Send(MapStatus(1)).request.UserAddress, 0u);
        // A second handle of the process keeps everything while it is open.
        HANDLE extra;
        {
            ControlClient::Inside in(client);
            extra = CreateFileW(control_test::InterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE,
                                0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        ASSERT_NE(extra, INVALID_HANDLE_VALUE);
        EXPECT_EQ(sim::mm::ViewCount(client.Process()), 2u);

        if (how == Release::CloseLastHandle) {
            client.Close();
            EXPECT_EQ(sim::mm::ViewCount(client.Process()), 2u) << "one handle is still open";
            client.CloseInProcess(extra);
        } else {
            client.End();
        }
        EXPECT_EQ(sim::mm::ViewCount(client.Process()), 0u);
        EXPECT_EQ(BlockPool(), 0u);
        EXPECT_EQ(SharedBlockCount(), 0u);
        EXPECT_EQ(Entry(Engine(), 1, 0, 0).Samples, nullptr);
        EXPECT_EQ(Ext()->AudioDevice->AsioStatusView.Mdl, nullptr);
        EXPECT_EQ(sim::mm::ViewCount(bystander.Process()), 1u) << "another process's view stays";
    }
    EXPECT_EQ(ProcessHandleProcesses(), 1u) << "only the fixture's host";
}

// The cleanup of a handle to a stopped device still releases the process's blocks.
TEST_F(AsioRequests, TheCleanupReleasesBlocksWhileTheDeviceIsStopped) {
    ASSERT_NE(MapHostBlock(), 0u);
    ASSERT_EQ(host_.Send(MapStatus(1)).status, STATUS_SUCCESS);
    ASSERT_EQ(sim::pnp::StopDevice(Child(), false), STATUS_SUCCESS);  // gives the interface back
    ASSERT_EQ(sim::pnp::StopDevice(usb->Pdo(), false), STATUS_SUCCESS);
    ASSERT_EQ(Ext()->PnpState, PnpState::Stopped);
    EXPECT_EQ(Views(host_), 1u) << "a block belongs to the driver, not to the device";
    host_.Close();
    EXPECT_EQ(Views(host_), 0u);
    EXPECT_EQ(BlockPool(), 0u);
    EXPECT_EQ(ProcessHandleProcesses(), 0u);
}

}  // namespace
