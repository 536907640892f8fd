// Test support for the device object's tests: simulated user processes, running code in one of
// them, and the settings value that the device stores under the USB device's driver key.
#pragma once

#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include <common/driver_params.h>
#include <memory/mm_internal.h>
#include <objects/object_manager.h>

namespace device_test {

// A user process for the length of a test; it ends (closing what it still holds) at the end.
class TestProcess {
public:
    explicit TestProcess(const char* name) : process_(sim::ps::CreateProcess(name)) {
        EXPECT_NE(process_, nullptr);
    }
    ~TestProcess() {
        sim::ps::EndProcess(process_);
        ObDereferenceObject(process_);
    }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    PEPROCESS Get() const { return process_; }
    ULONG Views() const { return sim::mm::ViewCount(process_); }

private:
    PEPROCESS process_;
};

// The calling thread runs in `process` for the scope, as a request from it would.
class InProcess {
public:
    explicit InProcess(const TestProcess& process) {
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process.Get()), &state_);
    }
    ~InProcess() { KeUnstackDetachProcess(&state_); }
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

private:
    KAPC_STATE state_;
};

inline PVOID AsPointer(ULONG64 address) {
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(address));
}

// `bytes` at a user address, read without faulting; empty when unreadable.
inline std::vector<UCHAR> ReadUser(ULONG64 address, size_t bytes) {
    std::vector<UCHAR> copy(bytes);
    if (!NT_SUCCESS(sim::mm::GuardedCopy(copy.data(), AsPointer(address), bytes))) return {};
    return copy;
}

// "MixerKZ512" under the driver key of `pdo`.
class StoredSettings {
public:
    explicit StoredSettings(PDEVICE_OBJECT pdo) : pdo_(pdo) {}

    std::optional<DriverParams> Read() const {
        HANDLE key = Open(KEY_READ);
        if (!key) return std::nullopt;
        UNICODE_STRING name = Name();
        union {
            KEY_VALUE_PARTIAL_INFORMATION info;
            UCHAR bytes[FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data) + sizeof(DriverParams)];
        } buffer;
        ULONG length = 0;
        const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, &buffer,
                                                sizeof(buffer), &length);
        ZwClose(key);
        if (!NT_SUCCESS(status) || buffer.info.DataLength != sizeof(DriverParams))
            return std::nullopt;
        DriverParams block;
        RtlCopyMemory(&block, buffer.info.Data, sizeof(block));
        return block;
    }
    void Write(const DriverParams& block) const {
        HANDLE key = Open(KEY_WRITE);
        ASSERT_NE(key, nullptr);
        UNICODE_STRING name = Name();
        EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_BINARY, const_cast<DriverParams*>(&block),
                                sizeof(block)),
                  STATUS_SUCCESS);
        ZwClose(key);
    }
    void Delete() const {
        HANDLE key = Open(KEY_WRITE);
        if (!key) return;
        UNICODE_STRING name = Name();
        ZwDeleteValueKey(key, &name);
        ZwClose(key);
    }

private:
    static constexpr ULONG kKeyType = PLUGPLAY_REGKEY_DRIVER | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
    static UNICODE_STRING Name() {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, L"MixerKZ512");
        return name;
    }
    HANDLE Open(ACCESS_MASK access) const {
        HANDLE key = nullptr;
        if (!NT_SUCCESS(IoOpenDeviceRegistryKey(pdo_, kKeyType, access, &key))) return nullptr;
        return key;
    }
    PDEVICE_OBJECT pdo_;
};

// A kernel event object as a client's handle would resolve to, with the caller's reference.
inline PKEVENT NewEventObject() {
    auto* event = static_cast<PKEVENT>(sim::ob::CreateObject(*ExEventObjectType, sizeof(KEVENT)));
    EXPECT_NE(event, nullptr);
    if (event) KeInitializeEvent(event, NotificationEvent, FALSE);
    return event;
}

}  // namespace device_test
