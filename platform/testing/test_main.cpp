// The main of every test program: each test gets a schedule seed of its own (from its name),
// so that the machines it boots run on two processors under a fixed schedule; a failure names
// the seed, and KZ_SCHEDULE_SEED replays it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <dispatcher/scheduler.h>

namespace {

// FNV-1a: a stable seed for each test name, never 0 (the FIFO schedule).
uint64_t SeedOf(const std::string& name) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001B3ull;
    return hash ? hash : 1;
}

class ScheduleSeeds : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        name_ = std::string(test.test_suite_name()) + "." + test.name();
        reported_ = false;
        sim::sched::SetDefaultSeed(SeedOf(name_));
    }
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed() || reported_) return;
        reported_ = true;
        // The running machine's seed, else the one this test's machines take.
        unsigned long long seed =
            sim::sched::IsMachineThread() ? sim::sched::Seed() : sim::sched::DefaultSeed();
        std::printf("[ SCHEDULE ] %s ran under schedule seed %llu; replay: KZ_SCHEDULE_SEED=%llu "
                    "--gtest_filter=%s\n",
                    name_.c_str(), seed, seed, name_.c_str());
        std::fflush(stdout);
    }

    std::string name_;
    bool reported_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScheduleSeeds);
    return RUN_ALL_TESTS();
}
