// The platform's type widths hold on every build; the 32-bit build checks the pointer-sized
// ones at 4 bytes.
#include <gtest/gtest.h>

#include <wdm.h>

namespace {

static_assert(sizeof(CHAR) == 1 && sizeof(UCHAR) == 1 && sizeof(BOOLEAN) == 1);
static_assert(sizeof(SHORT) == 2 && sizeof(USHORT) == 2 && sizeof(WCHAR16) == 2);
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(NTSTATUS) == 4 && sizeof(ACCESS_MASK) == 4);
static_assert(sizeof(LONG64) == 8 && sizeof(ULONGLONG) == 8 && sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(ULONG_PTR) == sizeof(void*) && sizeof(SIZE_T) == sizeof(void*));
static_assert(sizeof(HANDLE) == sizeof(void*) && sizeof(KSPIN_LOCK) == sizeof(void*));
static_assert(sizeof(GUID) == 16 && offsetof(GUID, Data4) == 8);
static_assert(offsetof(UNICODE_STRING, Buffer) == sizeof(void*));
static_assert(sizeof(UNICODE_STRING) == 2 * sizeof(void*));
static_assert(sizeof(LIST_ENTRY) == 2 * sizeof(void*));
#if defined(__i386__)
static_assert(sizeof(void*) == 4, "the x86 preset builds 32-bit code");
#endif

TEST(PlatformTypes, NtStatusClasses) {
    EXPECT_TRUE(NT_SUCCESS(STATUS_SUCCESS));
    EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
    EXPECT_TRUE(NT_SUCCESS(STATUS_TIMEOUT));
    EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_ERROR(STATUS_CANCELLED));
    EXPECT_FALSE(NT_SUCCESS(STATUS_MORE_PROCESSING_REQUIRED));
}

TEST(PlatformTypes, LargeIntegerHalves) {
    LARGE_INTEGER li;
    li.QuadPart = -2;
    EXPECT_EQ(li.LowPart, 0xFFFFFFFEu);
    EXPECT_EQ(li.HighPart, -1);
}

}  // namespace
