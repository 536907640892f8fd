#include <gtest/gtest.h>

#include <wdm.h>

#include "debug_log.h"

namespace {

TEST(DebugLog, FormatsPlatformConversionsAndKeepsComponentAndLevel) {
    sim::dbg::Clear();
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, L"Child");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%ws\\%ws_%02d ", L"QDR", L"KZ5", 1);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_TRACE_LEVEL, "%wZ %I64u %08X %s %p|%-3d|%c\n", &us,
               0x100000000ULL, 0xBEEFu, "ok", (void*)nullptr, 7, 'z');
    auto lines = sim::dbg::Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].component, unsigned(DPFLTR_IHVAUDIO_ID));
    EXPECT_EQ(lines[1].level, unsigned(DPFLTR_TRACE_LEVEL));
    EXPECT_EQ(sim::dbg::Text(), "QDR\\KZ5_01 Child 4294967296 0000BEEF ok (nil)|7  |z\n");
}

}  // namespace
