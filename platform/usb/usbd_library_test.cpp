#include <usbdlib.h>

#include <gtest/gtest.h>

#include "kernel.h"
#include "memory/pool.h"

namespace {

// Interface 0 (alternates 0 and 1, one endpoint on 1), a class record, interface 1.
std::vector<UCHAR> Config() {
    std::vector<UCHAR> c = {9, 2, 0, 0, 2, 1, 0, 0x80, 50,
                            9, 4, 0, 0, 0, 1, 1, 0, 0,
                            9, 4, 0, 1, 1, 1, 2, 0, 0,
                            7, 0x24, 1, 1, 1, 1, 0,
                            9, 5, 0x82, 5, 0x20, 0, 1, 0, 0,
                            9, 4, 1, 0, 0, 3, 0, 0, 0};
    c[2] = UCHAR(c.size());
    return c;
}

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(std::vector<UCHAR>& bytes) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

TEST(UsbdLibrary, ParseFindsTheInterfaceByEveryCriterion) {
    auto bytes = Config();
    PUSB_CONFIGURATION_DESCRIPTOR cfg = AsConfig(bytes);
    struct { LONG number, alternate, cls, subclass; ptrdiff_t at; } cases[] = {
        {0, 0, -1, -1, 9}, {0, 1, -1, -1, 18}, {-1, -1, 3, -1, 43}, {-1, -1, 1, 2, 18}, {1, 0, -1, -1, 43},
        {2, 0, -1, -1, -1}, {0, 2, -1, -1, -1},
    };
    for (auto& c : cases) {
        PUSB_INTERFACE_DESCRIPTOR found =
            USBD_ParseConfigurationDescriptorEx(cfg, cfg, c.number, c.alternate, c.cls, c.subclass, -1);
        EXPECT_EQ(found ? reinterpret_cast<PUCHAR>(found) - bytes.data() : -1, c.at)
            << c.number << "/" << c.alternate << "/" << c.cls << "/" << c.subclass;
    }
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, bytes.data() + 19, 0, -1, -1, -1, -1), nullptr)
        << "the search starts at StartPosition";
}

TEST(UsbdLibrary, ParseStopsAtAMalformedRecordAndAtTheTotalLength) {
    auto bytes = Config();
    bytes[27] = 0;  // the class record claims no length
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(bytes), bytes.data(), 1, 0, -1, -1, -1), nullptr);
    bytes = Config();
    bytes[2] = 45;  // ends before interface 1
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfig(bytes), bytes.data(), 1, 0, -1, -1, -1), nullptr);
}

TEST(UsbdLibrary, ConfigurationRequestHoldsEachInterfaceWithRoomForItsPipes) {
    sim::Kernel kernel;
    auto bytes = Config();
    PUSB_CONFIGURATION_DESCRIPTOR cfg = AsConfig(bytes);
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 1, -1, -1, -1), nullptr},
                                        {USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, 0, -1, -1, -1), nullptr},
                                        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(sim::pool::Counts("USBD").allocations, 1u);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length,
              offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(1) + GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cfg);
    EXPECT_EQ(list[0].Interface, &urb->UrbSelectConfiguration.Interface);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(list[1].Interface) - reinterpret_cast<PUCHAR>(list[0].Interface),
              GET_USBD_INTERFACE_SIZE(1));
    EXPECT_EQ(list[0].Interface->AlternateSetting, 1);
    EXPECT_EQ(list[0].Interface->NumberOfPipes, 1u);
    EXPECT_EQ(list[0].Interface->Pipes[0].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    EXPECT_EQ(list[1].Interface->InterfaceNumber, 1);
    EXPECT_EQ(list[1].Interface->Length, GET_USBD_INTERFACE_SIZE(0));
    ExFreePool(urb);
}

TEST(UsbdLibrary, ConfigurationRequestFailsWhenThePoolDoes) {
    sim::Kernel kernel;
    auto bytes = Config();
    PUSB_CONFIGURATION_DESCRIPTOR cfg = AsConfig(bytes);
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 0, -1, -1, -1), nullptr},
                                        {nullptr, nullptr}};
    sim::pool::FailNthAllocation(1);
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg, list), nullptr);
    EXPECT_EQ(list[0].Interface, nullptr);
}

}  // namespace
