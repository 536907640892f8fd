#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include <wdm.h>

#include "debug_log.h"
#include "registry/hive_file.h"
#include "kernel.h"
#include "registry/registry.h"
#include "verifier.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr wchar_t kSettingsKey[] = L"\\Registry\\Machine\\System\\Settings";

UNICODE_STRING Name(const wchar_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

// Keeps the OBJECT_ATTRIBUTES and the name it points to together.
struct Attributes {
    Attributes(const wchar_t* path, HANDLE root = nullptr) : name(Name(path)) {
        InitializeObjectAttributes(&oa, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root,
                                   nullptr);
    }
    UNICODE_STRING name;
    OBJECT_ATTRIBUTES oa;
};

NTSTATUS Create(PHANDLE key, const wchar_t* path, HANDLE root = nullptr,
                ULONG options = REG_OPTION_NON_VOLATILE, PULONG disposition = nullptr,
                ACCESS_MASK access = KEY_ALL_ACCESS) {
    Attributes a(path, root);
    return ZwCreateKey(key, access, &a.oa, 0, nullptr, options, disposition);
}

NTSTATUS Open(PHANDLE key, const wchar_t* path, ACCESS_MASK access = KEY_ALL_ACCESS,
              HANDLE root = nullptr) {
    Attributes a(path, root);
    return ZwOpenKey(key, access, &a.oa);
}

NTSTATUS Set(HANDLE key, const wchar_t* value, Bytes data, ULONG type = REG_BINARY) {
    UNICODE_STRING name = Name(value);
    return ZwSetValueKey(key, &name, 0, type, data.data(), static_cast<ULONG>(data.size()));
}

// The value's data through KeyValuePartialInformation, or nothing when the query fails.
std::optional<Bytes> Query(HANDLE key, const wchar_t* value, ULONG* type = nullptr) {
    UNICODE_STRING name = Name(value);
    Bytes buffer(512);
    ULONG result = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer.data(),
                                    static_cast<ULONG>(buffer.size()), &result)))
        return std::nullopt;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (type) *type = info->Type;
    return Bytes(info->Data, info->Data + info->DataLength);
}

Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

bool LoggedRegistryError() {
    for (const auto& line : sim::dbg::Lines())
        if (line.component == DPFLTR_DEFAULT_ID && line.level == DPFLTR_ERROR_LEVEL &&
            line.text.rfind("REGISTRY: ", 0) == 0)
            return true;
    return false;
}

// Each test gets a state folder of its own, so that hives never leak between tests.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kz-registry-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    sim::KernelConfig Config() const { return {folder_}; }
    std::string Hive() const { return folder_ + "/registry.hive"; }

    // One machine lifetime that stores `data` as "MixerKZ512" under kSettingsKey.
    void StoreSettings(const Bytes& data) {
        sim::Kernel kernel(Config());
        HANDLE key;
        ASSERT_EQ(sim::reg::OpenKeyPath(kSettingsKey, true, KEY_WRITE, &key), STATUS_SUCCESS);
        EXPECT_EQ(Set(key, L"MixerKZ512", data), STATUS_SUCCESS);
        EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    }

    std::string folder_;
};

TEST_F(RegistryTest, ValueSurvivesRestartOnSameFolder) {
    const auto settings = Pattern(276, 3);
    StoreSettings(settings);
    {
        sim::Kernel kernel(Config());
        sim::reg::WriteValue(L"\\Registry\\User\\Panel", L"WinX", REG_DWORD, {1, 2, 3, 4});
    }
    sim::Kernel kernel(Config());
    EXPECT_EQ(sim::reg::LoadError(), "");
    HANDLE key;
    ASSERT_EQ(Open(&key, kSettingsKey, KEY_READ), STATUS_SUCCESS);
    ULONG type = 0;
    EXPECT_EQ(Query(key, L"MixerKZ512", &type), settings);
    EXPECT_EQ(type, ULONG(REG_BINARY));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    Bytes data;
    ASSERT_TRUE(sim::reg::ReadValue(L"\\Registry\\User\\Panel", L"WinX", &type, &data));
    EXPECT_EQ(type, ULONG(REG_DWORD));
    EXPECT_EQ(data, (Bytes{1, 2, 3, 4}));
}

// A crash between writing the new file and renaming it leaves a stray .tmp beside the old
// hive: the old hive is what loads.
TEST_F(RegistryTest, InterruptedSaveKeepsOldHive) {
    const auto settings = Pattern(276, 9);
    StoreSettings(settings);
    EXPECT_FALSE(std::filesystem::exists(Hive() + ".tmp"));
    WriteFile(Hive() + ".tmp", Pattern(40, 1));
    sim::Kernel kernel(Config());
    EXPECT_EQ(sim::reg::LoadError(), "");
    Bytes data;
    EXPECT_TRUE(sim::reg::ReadValue(kSettingsKey, L"MixerKZ512", nullptr, &data));
    EXPECT_EQ(data, settings);
}

Bytes Truncated(Bytes file) { return Bytes(file.begin(), file.end() - 5); }
Bytes TruncatedInHeader(Bytes file) { return Bytes(file.begin(), file.begin() + 10); }
Bytes FlippedByte(Bytes file) {
    file[file.size() / 2] ^= 0x40;
    return file;
}
Bytes BadMagic(Bytes file) {
    file[0] = 'X';
    return file;
}
Bytes TrailingByte(Bytes file) {
    file.push_back(0);
    return file;
}
// A valid checksum over content whose first name claims more characters than any name has.
Bytes OversizedNameBehindValidChecksum(Bytes file) {
    const uint32_t chars = 0x00FFFFFF;
    std::memcpy(&file[16], &chars, 4);
    const uint32_t crc = sim::reg::Crc32(file.data() + 16, file.size() - 16);
    std::memcpy(&file[12], &crc, 4);
    return file;
}

struct Damage {
    const char* name;
    Bytes (*apply)(Bytes file);
    const char* problem;  // part of the error message
};

const Damage kDamages[] = {
    {"truncated", Truncated, "truncated"},
    {"truncated_in_header", TruncatedInHeader, "truncated"},
    {"flipped_byte", FlippedByte, "checksum"},
    {"bad_magic", BadMagic, "magic"},
    {"trailing_byte", TrailingByte, "length"},
    {"name_out_of_range", OversizedNameBehindValidChecksum, "out of range"},
};

class DamagedHiveTest : public RegistryTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedHiveTest, GivesErrorAndEmptyHiveAndKeepsEvidence) {
    StoreSettings(Pattern(276, 5));
    const auto damaged = GetParam().apply(ReadFile(Hive()));
    WriteFile(Hive(), damaged);
    {
        sim::Kernel kernel(Config());
        EXPECT_NE(sim::reg::LoadError().find(GetParam().problem), std::string::npos)
            << sim::reg::LoadError();
        EXPECT_TRUE(LoggedRegistryError()) << sim::dbg::Text();
        EXPECT_FALSE(sim::reg::KeyExists(kSettingsKey));
        EXPECT_TRUE(sim::reg::KeyExists(L"\\Registry\\Machine"));
        EXPECT_TRUE(sim::reg::KeyExists(L"\\Registry\\User"));
        EXPECT_EQ(ReadFile(Hive() + ".bad"), damaged);
        sim::reg::WriteValue(L"\\Registry\\Machine\\Fresh", L"", REG_DWORD, {7, 0, 0, 0});
    }
    // The save after the damage wrote a good hive and left the evidence alone.
    EXPECT_EQ(ReadFile(Hive() + ".bad"), damaged);
    sim::Kernel kernel(Config());
    EXPECT_EQ(sim::reg::LoadError(), "");
    EXPECT_TRUE(sim::reg::ReadValue(L"\\Registry\\Machine\\Fresh", L"", nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedHiveTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HiveFile, DecodesWhatItEncodes) {
    sim::reg::HiveKey root{L"Registry", {{L"", REG_SZ, {1, 2}}}, {}};
    root.subkeys.push_back(
        {L"Machine", {{L"Big", REG_BINARY, Pattern(300, 1)}, {L"Empty", REG_NONE, {}}}, {}});
    root.subkeys.push_back({L"User", {}, {{L"Deep", {}, {}}}});
    sim::reg::HiveKey back;
    std::string error;
    ASSERT_TRUE(sim::reg::DecodeHive(sim::reg::EncodeHive(root), &back, &error)) << error;
    ASSERT_EQ(back.subkeys.size(), 2u);
    EXPECT_EQ(back.values[0].data, root.values[0].data);
    EXPECT_EQ(back.subkeys[0].values[0].name, L"Big");
    EXPECT_EQ(back.subkeys[0].values[0].data, Pattern(300, 1));
    EXPECT_EQ(back.subkeys[0].values[1].type, ULONG(REG_NONE));
    EXPECT_EQ(back.subkeys[1].subkeys[0].name, L"Deep");
}

// The records' fixed parts, in the platform's layout.
static_assert(FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

class RegistryKeyTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        kernel_.emplace(Config());
        ASSERT_EQ(Create(&key_, L"\\Registry\\Machine\\Test"), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (key_) {
            EXPECT_EQ(ZwClose(key_), STATUS_SUCCESS);
        }
        kernel_.reset();
        RegistryTest::TearDown();
    }
    std::optional<sim::Kernel> kernel_;
    HANDLE key_ = nullptr;
};

// Value "V" (one WCHAR) holding 8 bytes: each class's fixed part and whole record size.
struct SizeCase {
    KEY_VALUE_INFORMATION_CLASS infoClass;
    ULONG fixed;
    ULONG needed;
};
const ULONG kNameBytes = sizeof(WCHAR);
const ULONG kDataBytes = 8;
const SizeCase kClasses[] = {
    {KeyValueBasicInformation, 12, 12 + kNameBytes},
    {KeyValueFullInformation, 20, 20 + kNameBytes + kDataBytes},
    {KeyValuePartialInformation, 12, 12 + kDataBytes},
};

TEST_F(RegistryKeyTest, QueryFollowsSizeRulesForEveryClass) {
    const auto data = Pattern(kDataBytes, 0x40);
    ASSERT_EQ(Set(key_, L"V", data, REG_QWORD), STATUS_SUCCESS);
    constexpr uint8_t kUntouched = 0xCD;
    for (const SizeCase& c : kClasses) {
        struct {
            ULONG length;
            NTSTATUS expected;
        } const lengths[] = {
            {0, STATUS_BUFFER_TOO_SMALL},      {c.fixed - 1, STATUS_BUFFER_TOO_SMALL},
            {c.fixed, STATUS_BUFFER_OVERFLOW}, {c.needed - 1, STATUS_BUFFER_OVERFLOW},
            {c.needed, STATUS_SUCCESS},        {c.needed + 16, STATUS_SUCCESS},
        };
        Bytes whole(c.needed);
        ULONG result = 0;
        UNICODE_STRING name = Name(L"V");
        ASSERT_EQ(ZwQueryValueKey(key_, &name, c.infoClass, whole.data(), c.needed, &result),
                  STATUS_SUCCESS);
        for (const auto& l : lengths) {
            SCOPED_TRACE(testing::Message() << "class " << c.infoClass << ", length " << l.length);
            Bytes buffer(c.needed + 16, kUntouched);
            result = 0;
            EXPECT_EQ(ZwQueryValueKey(key_, &name, c.infoClass, l.length ? buffer.data() : nullptr,
                                      l.length, &result),
                      l.expected);
            EXPECT_EQ(result, c.needed);
            const size_t written =
                l.expected == STATUS_BUFFER_TOO_SMALL ? 0 : std::min(l.length, c.needed);
            EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + written, buffer.begin()));
            EXPECT_TRUE(std::all_of(buffer.begin() + written, buffer.end(),
                                    [](uint8_t b) { return b == kUntouched; }));
        }
        name = Name(L"Missing");
        EXPECT_EQ(ZwQueryValueKey(key_, &name, c.infoClass, whole.data(), c.needed, &result),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    }
    UNICODE_STRING name = Name(L"V");
    ULONG result = 0;
    uint8_t buffer[64];
    EXPECT_EQ(ZwQueryValueKey(key_, &name, static_cast<KEY_VALUE_INFORMATION_CLASS>(7), buffer,
                              sizeof(buffer), &result),
              STATUS_INVALID_PARAMETER);
}

TEST_F(RegistryKeyTest, RecordsCarryTypeNameAndData) {
    const auto data = Pattern(kDataBytes, 0x40);
    ASSERT_EQ(Set(key_, L"V", data, REG_QWORD), STATUS_SUCCESS);
    UNICODE_STRING name = Name(L"V");
    alignas(8) uint8_t buffer[64];
    ULONG result = 0;
    ASSERT_EQ(
        ZwQueryValueKey(key_, &name, KeyValueFullInformation, buffer, sizeof(buffer), &result),
        STATUS_SUCCESS);
    auto* full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
    EXPECT_EQ(full->Type, ULONG(REG_QWORD));
    EXPECT_EQ(full->NameLength, kNameBytes);
    EXPECT_EQ(full->Name[0], L'V');
    EXPECT_EQ(full->DataLength, kDataBytes);
    EXPECT_EQ(Bytes(buffer + full->DataOffset, buffer + full->DataOffset + kDataBytes), data);
    ASSERT_EQ(
        ZwQueryValueKey(key_, &name, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
        STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(basic->Type, ULONG(REG_QWORD));
    EXPECT_EQ(basic->NameLength, kNameBytes);
    EXPECT_EQ(basic->Name[0], L'V');
}

TEST_F(RegistryKeyTest, HandleDoesOnlyWhatItWasOpenedFor) {
    ASSERT_EQ(Set(key_, L"V", {1}), STATUS_SUCCESS);
    struct {
        ACCESS_MASK access;
        NTSTATUS set, query, deleteKey;
    } const cases[] = {
        {KEY_READ, STATUS_ACCESS_DENIED, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {GENERIC_READ, STATUS_ACCESS_DENIED, STATUS_SUCCESS, STATUS_ACCESS_DENIED},
        {KEY_WRITE, STATUS_SUCCESS, STATUS_ACCESS_DENIED, STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "access 0x" << std::hex << c.access);
        HANDLE h;
        ASSERT_EQ(Open(&h, L"\\Registry\\Machine\\Test", c.access), STATUS_SUCCESS);
        EXPECT_EQ(Set(h, L"V", {2}), c.set);
        ULONG result = 0;
        UNICODE_STRING name = Name(L"V");
        uint8_t buffer[32];
        EXPECT_EQ(
            ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &result),
            c.query);
        EXPECT_EQ(ZwDeleteValueKey(h, &name), c.set);
        EXPECT_EQ(ZwDeleteKey(h), c.deleteKey);
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
        ASSERT_EQ(Set(key_, L"V", {1}), STATUS_SUCCESS);
    }
}

TEST_F(RegistryKeyTest, RelativeOpensGoThroughRootDirectory) {
    HANDLE vendor, sub, again;
    ASSERT_EQ(Create(&vendor, L"Vendor", key_), STATUS_SUCCESS);
    ASSERT_EQ(Create(&sub, L"Vendor\\Sub", key_), STATUS_SUCCESS);
    ASSERT_EQ(Set(sub, L"V", {9}), STATUS_SUCCESS);
    ASSERT_EQ(Open(&again, L"Sub", KEY_READ, vendor), STATUS_SUCCESS);
    EXPECT_EQ(Query(again, L"V"), Bytes{9});
    EXPECT_TRUE(sim::reg::KeyExists(L"\\Registry\\Machine\\Test\\Vendor\\Sub"));
    HANDLE bad;
    EXPECT_EQ(Open(&bad, L"\\Registry\\Machine", KEY_READ, vendor), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(Open(&bad, L"Nowhere", KEY_READ, vendor), STATUS_OBJECT_NAME_NOT_FOUND);
    // ZwCreateKey makes the last key only.
    EXPECT_EQ(Create(&bad, L"Missing\\Leaf", vendor), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(&bad, L"Machine\\Test", KEY_READ), STATUS_OBJECT_NAME_INVALID);
    for (HANDLE h : {vendor, sub, again}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryKeyTest, CreateTellsNewFromExisting) {
    HANDLE first, second;
    ULONG disposition = 0;
    ASSERT_EQ(Create(&first, L"Child", key_, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Create(&second, L"CHILD", key_, REG_OPTION_NON_VOLATILE, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
}

TEST_F(RegistryKeyTest, NamesIgnoreCaseAndKeepTheirs) {
    HANDLE h;
    ASSERT_EQ(Set(key_, L"MixerKZ512", {1}), STATUS_SUCCESS);
    ASSERT_EQ(Open(&h, L"\\REGISTRY\\machine\\tEST", KEY_ALL_ACCESS), STATUS_SUCCESS);
    EXPECT_EQ(Query(h, L"mixerkz512"), Bytes{1});
    ASSERT_EQ(Set(h, L"MIXERKZ512", {2}), STATUS_SUCCESS);
    ASSERT_EQ(Set(h, L"Second", {3}), STATUS_SUCCESS);
    // One value, under the name it was created with; enumeration in creation order.
    alignas(8) uint8_t buffer[128];
    ULONG result = 0;
    ASSERT_EQ(ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    auto* basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
    EXPECT_EQ(std::wstring(basic->Name, basic->NameLength / sizeof(WCHAR)), L"MixerKZ512");
    ASSERT_EQ(ZwEnumerateValueKey(h, 1, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_SUCCESS);
    EXPECT_EQ(std::wstring(basic->Name, basic->NameLength / sizeof(WCHAR)), L"Second");
    EXPECT_EQ(ZwEnumerateValueKey(h, 2, KeyValueBasicInformation, buffer, sizeof(buffer), &result),
              STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(Query(key_, L"MixerKZ512"), Bytes{2});
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryKeyTest, DeletedKeyAnswersKeyDeletedUntilClosed) {
    HANDLE parent, child, second;
    ASSERT_EQ(Create(&parent, L"Parent", key_), STATUS_SUCCESS);
    ASSERT_EQ(Create(&child, L"Child", parent), STATUS_SUCCESS);
    ASSERT_EQ(Open(&second, L"\\Registry\\Machine\\Test\\Parent\\Child"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    EXPECT_FALSE(sim::reg::KeyExists(L"\\Registry\\Machine\\Test\\Parent\\Child"));
    EXPECT_EQ(Set(second, L"V", {1}), STATUS_KEY_DELETED);
    HANDLE under;
    EXPECT_EQ(Create(&under, L"Under", second), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    HANDLE top;
    ASSERT_EQ(Open(&top, L"\\Registry\\Machine"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(top), STATUS_CANNOT_DELETE);
    for (HANDLE h : {parent, child, second, top}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryTest, VolatileKeyIsNotSaved) {
    {
        sim::Kernel kernel(Config());
        HANDLE machine, gone, kept, child;
        ASSERT_EQ(Open(&machine, L"\\Registry\\Machine"), STATUS_SUCCESS);
        ASSERT_EQ(Create(&gone, L"Gone", machine, REG_OPTION_VOLATILE), STATUS_SUCCESS);
        ASSERT_EQ(Create(&kept, L"Kept", machine), STATUS_SUCCESS);
        EXPECT_EQ(Set(gone, L"V", {1}), STATUS_SUCCESS);
        EXPECT_EQ(Set(kept, L"V", {2}), STATUS_SUCCESS);
        EXPECT_EQ(Create(&child, L"Child", gone), STATUS_CHILD_MUST_BE_VOLATILE);
        ASSERT_EQ(Create(&child, L"Child", gone, REG_OPTION_VOLATILE), STATUS_SUCCESS);
        EXPECT_EQ(ZwFlushKey(gone), STATUS_SUCCESS);
        for (HANDLE h : {machine, gone, kept, child}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    }
    sim::Kernel kernel(Config());
    EXPECT_FALSE(sim::reg::KeyExists(L"\\Registry\\Machine\\Gone"));
    Bytes data;
    EXPECT_TRUE(sim::reg::ReadValue(L"\\Registry\\Machine\\Kept", L"V", nullptr, &data));
    EXPECT_EQ(data, Bytes{2});
}

TEST_F(RegistryKeyTest, CallsAtDispatchLevelAreCaught) {
    using Call = std::function<void(HANDLE)>;
    const Call calls[] = {
        [](HANDLE) {
            HANDLE h;
            Open(&h, L"\\Registry\\Machine");
        },
        [](HANDLE) {
            HANDLE h;
            Create(&h, L"\\Registry\\Machine\\X");
        },
        [](HANDLE k) { Set(k, L"V", {1}); },
        [](HANDLE k) { Query(k, L"V"); },
        [](HANDLE k) { ZwFlushKey(k); },
        [](HANDLE) {
            HANDLE h;
            sim::reg::OpenKeyPath(L"\\Registry\\Machine", false, KEY_READ, &h);
        },
    };
    sim::ScopedVerifierTrap trap;
    for (const Call& call : calls) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        try {
            call(key_);
            ADD_FAILURE() << "no violation";
        } catch (const sim::VerifierViolation& v) {
            EXPECT_EQ(v.rule, "IRQL_NOT_LESS_OR_EQUAL");
        }
        KeLowerIrql(old);
    }
}

TEST_F(RegistryKeyTest, ForcedFailures) {
    HANDLE h;
    sim::reg::FailNextOpens(3);
    EXPECT_EQ(Open(&h, L"\\Registry\\Machine\\Test"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Create(&h, L"New", key_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim::reg::OpenKeyPath(L"\\Registry\\Machine", false, KEY_READ, &h),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(sim::reg::KeyExists(L"\\Registry\\Machine\\Test\\New"));
    ASSERT_EQ(Open(&h, L"\\Registry\\Machine\\Test"), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    sim::reg::FailNextSetValues(1);
    EXPECT_EQ(Set(key_, L"V", {1}), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Query(key_, L"V"), std::nullopt);
    EXPECT_EQ(Set(key_, L"V", {1}), STATUS_SUCCESS);

    sim::reg::FailNextOpens(1);
    sim::reg::FailNextSetValues(1);
    sim::reg::ResetFaults();
    EXPECT_EQ(Set(key_, L"V", {2}), STATUS_SUCCESS);
    ASSERT_EQ(Open(&h, L"\\Registry\\Machine\\Test"), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// A handle still open when the registry stops holds its key, not the tree: it reads as
// deleted and closes cleanly.
TEST_F(RegistryKeyTest, HandleOutlivingStopIsHarmless) {
    sim::reg::Stop();
    EXPECT_EQ(Set(key_, L"V", {1}), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(key_), STATUS_SUCCESS);
    key_ = nullptr;
    sim::reg::Start(folder_);
}

}  // namespace
