#include "io/io_test_support.h"
#include "registry/registry.h"
#include "verifier.h"

namespace {

using namespace iotest;

// {BDE6F841-AF07-4B6C-B613-C52DEB8D92A9}
constexpr GUID kInterfaceClass = {0xBDE6F841, 0xAF07, 0x4B6C, {0xB6, 0x13, 0xC5, 0x2D, 0xEB, 0x8D, 0x92, 0xA9}};
// {4D36E96C-E325-11CE-BFC1-08002BE10318}
constexpr GUID kMediaClass = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const std::wstring kInstance = L"USB\\VID_1234&PID_5678\\1";
const std::wstring kLink = L"\\??\\USB#VID_1234&PID_5678#1#{bde6f841-af07-4b6c-b613-c52deb8d92a9}";
const std::wstring kControlSet = L"\\Registry\\Machine\\System\\CurrentControlSet\\";

class DeviceNodeTest : public IoFixture {
protected:
    void SetUp() override {
        IoFixture::SetUp();
        pdo = sim::io::CreatePdo({kInstance, {L"USB\\VID_1234&PID_5678"}, {L"USB\\Class_01"}, kMediaClass, {}});
        ASSERT_NE(pdo, nullptr);
        fdo = AddDevice(PassDown(), true);
        Ext(fdo)->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    }
    void TearDown() override {
        RemoveDevices();
        sim::io::DeleteDeviceNode(pdo);
        IoFixture::TearDown();
    }
    std::wstring Register(const wchar_t* reference) {
        UNICODE_STRING ref, link;
        RtlInitUnicodeString(&ref, reference);
        EXPECT_EQ(IoRegisterDeviceInterface(pdo, &kInterfaceClass, reference ? &ref : nullptr, &link), STATUS_SUCCESS);
        std::wstring text(link.Buffer, link.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&link);
        EXPECT_EQ(link.Buffer, nullptr);
        return text;
    }
    NTSTATUS SetState(const std::wstring& link, BOOLEAN enable) {
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, link.c_str());
        return IoSetDeviceInterfaceState(&us, enable);
    }
    std::vector<std::wstring> List(PDEVICE_OBJECT filter, ULONG flags) {
        PZZWSTR list = nullptr;
        EXPECT_EQ(IoGetDeviceInterfaces(&kInterfaceClass, filter, flags, &list), STATUS_SUCCESS);
        std::vector<std::wstring> links;
        for (PWSTR p = list; *p; p += links.back().size() + 1) links.emplace_back(p);
        ExFreePool(list);
        return links;
    }

    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
};

TEST_F(DeviceNodeTest, InterfaceIsRegisteredEnabledListedAndDisabled) {
    std::wstring link = Register(nullptr);
    EXPECT_EQ(link, kLink);
    EXPECT_EQ(Register(nullptr), kLink);  // registering again names the same interface
    std::wstring wave = Register(L"Wave");
    EXPECT_EQ(wave, kLink + L"\\Wave");

    EXPECT_TRUE(sim::io::EnabledInterfaces(kInterfaceClass).empty());
    EXPECT_EQ(List(nullptr, 0), std::vector<std::wstring>{});
    EXPECT_EQ(List(nullptr, DEVICE_INTERFACE_INCLUDE_NONACTIVE), (std::vector<std::wstring>{kLink, wave}));

    struct Step {
        const std::wstring* link;
        BOOLEAN enable;
        NTSTATUS status;
    };
    const Step steps[] = {
        {&link, TRUE, STATUS_SUCCESS},
        {&link, TRUE, STATUS_OBJECT_NAME_EXISTS},  // informational: still a success
        {&wave, FALSE, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Step& step : steps) EXPECT_EQ(SetState(*step.link, step.enable), step.status);
    EXPECT_TRUE(NT_SUCCESS(STATUS_OBJECT_NAME_EXISTS));

    auto enabled = sim::io::EnabledInterfaces(kInterfaceClass);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].symbolicLink, kLink);
    EXPECT_EQ(enabled[0].pdo, pdo);
    EXPECT_EQ(IoGetAttachedDevice(enabled[0].pdo), fdo);  // where an open would go
    EXPECT_EQ(List(pdo, 0), std::vector<std::wstring>{kLink});
    EXPECT_TRUE(sim::io::EnabledInterfaces(kMediaClass).empty());

    EXPECT_EQ(SetState(link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(SetState(link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(sim::io::EnabledInterfaces(kInterfaceClass).empty());
    EXPECT_EQ(SetState(L"\\??\\NoSuch#{x}", TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(DeviceNodeTest, OnlyAPdoTakesInterfacesAndRegistryKeys) {
    UNICODE_STRING link;
    EXPECT_EQ(IoRegisterDeviceInterface(fdo, &kInterfaceClass, nullptr, &link), STATUS_INVALID_DEVICE_REQUEST);
    HANDLE key;
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_CURRENT_HWPROFILE, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceNodeTest, DeviceRegistryKeysHoldWhatTheDriverWrites) {
    const std::wstring profile = kControlSet + L"Hardware Profiles\\Current\\System\\CurrentControlSet\\";
    struct Case {
        ULONG type;
        std::wstring path;
    };
    const Case cases[] = {
        {PLUGPLAY_REGKEY_DEVICE, kControlSet + L"Enum\\" + kInstance + L"\\Device Parameters"},
        {PLUGPLAY_REGKEY_DRIVER, kControlSet + L"Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000"},
        {PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE,
         profile + L"Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000"},
        {PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE, profile + L"Enum\\" + kInstance},
    };
    EXPECT_TRUE(sim::reg::KeyExists(cases[0].path));  // made with the node
    EXPECT_TRUE(sim::reg::KeyExists(cases[1].path));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(sim::io::DeviceRegistryKeyPath(pdo, c.type), c.path);
        HANDLE key;
        ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, c.type, KEY_WRITE, &key), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"Setting");
        ULONG value = 0x1000 + c.type;
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &value, sizeof value), STATUS_SUCCESS);
        ZwClose(key);

        ULONG type = 0;
        std::vector<uint8_t> data;
        ASSERT_TRUE(sim::reg::ReadValue(c.path, L"Setting", &type, &data));
        EXPECT_EQ(type, ULONG(REG_DWORD));
        ASSERT_EQ(data.size(), sizeof value);
        EXPECT_EQ(*reinterpret_cast<ULONG*>(data.data()), value);
    }
}

TEST_F(DeviceNodeTest, DriverKeyStaysWithItsInstanceAndTheNextInstanceGetsTheNext) {
    const std::wstring second = L"USB\\VID_1234&PID_5678\\2";
    PDEVICE_OBJECT other = sim::io::CreatePdo({second, {}, {}, kMediaClass, {}});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(sim::io::InstancePath(other), second);
    EXPECT_EQ(sim::io::DeviceRegistryKeyPath(other, PLUGPLAY_REGKEY_DRIVER).substr(kControlSet.size()),
              L"Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001");
    EXPECT_EQ(sim::io::CreatePdo({second, {}, {}, kMediaClass, {}}), nullptr);  // one node per instance
    sim::io::DeleteDeviceNode(other);

    other = sim::io::CreatePdo({second, {}, {}, kMediaClass, {}});  // plugged in again
    EXPECT_EQ(sim::io::DeviceRegistryKeyPath(other, PLUGPLAY_REGKEY_DRIVER).substr(kControlSet.size()),
              L"Control\\Class\\{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001");
    sim::io::DeleteDeviceNode(other);
}

TEST_F(DeviceNodeTest, RemovedPdoTakesItsInterfacesAlong) {
    PDEVICE_OBJECT other = sim::io::CreatePdo({L"USB\\VID_1234&PID_5678\\2", {}, {}, kMediaClass, {}});
    UNICODE_STRING link;
    ASSERT_EQ(IoRegisterDeviceInterface(other, &kInterfaceClass, nullptr, &link), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(sim::io::EnabledInterfaces(kInterfaceClass).size(), 1u);
    sim::io::DeleteDeviceNode(other);
    EXPECT_TRUE(sim::io::EnabledInterfaces(kInterfaceClass).empty());
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    RtlFreeUnicodeString(&link);
}

TEST_F(DeviceNodeTest, PdoOfTheMachineAnswersStateChangesAndRefusesTheRest) {
    struct Case {
        UCHAR major, minor;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, STATUS_SUCCESS},
        {IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE, STATUS_SUCCESS},
        {IRP_MJ_PNP, IRP_MN_QUERY_ID, STATUS_NOT_SUPPORTED},  // the status as it came
        {IRP_MJ_POWER, IRP_MN_SET_POWER, STATUS_SUCCESS},
        {IRP_MJ_SYSTEM_CONTROL, 0, STATUS_NOT_SUPPORTED},
        {IRP_MJ_DEVICE_CONTROL, 0, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.major) << "/" << int(c.minor));
        Owner owner;
        PIRP irp = owner.NewIrp(fdo, c.major);
        IoGetNextIrpStackLocation(irp)->MinorFunction = c.minor;
        EXPECT_EQ(IoCallDriver(fdo, irp), c.expected);
        EXPECT_EQ(owner.status, c.expected);
        IoFreeIrp(irp);
    }
}

}  // namespace
