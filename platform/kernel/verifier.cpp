#include "verifier.h"

#include <cstdio>
#include <cstdlib>

#include <wdm.h>

#include "dispatcher/scheduler.h"

namespace sim {
namespace {
thread_local int t_trapDepth = 0;
const char* IrqlName(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    default: return "a device IRQL";
    }
}
}  // namespace

void VerifierFail(const std::string& rule, const std::string& detail) {
    if (t_trapDepth > 0) throw VerifierViolation(rule, detail);
    std::fprintf(stderr, "*** VERIFIER %s: %s [%s]\n", rule.c_str(), detail.c_str(),
                 sched::ScheduleDescription().c_str());
    std::fflush(stderr);
    std::abort();
}

ScopedVerifierTrap::ScopedVerifierTrap() { ++t_trapDepth; }
ScopedVerifierTrap::~ScopedVerifierTrap() { --t_trapDepth; }

std::string RuleBroken(const std::function<void()>& call) {
    ScopedVerifierTrap trap;
    try {
        call();
    } catch (const VerifierViolation& violation) {
        return violation.rule;
    }
    return "";
}

void RequireIrqlAtMost(unsigned char maxIrql, const char* routine) {
    KIRQL now = sim::sched::CurrentIrql();
    if (now > maxIrql)
        VerifierFail("IRQL_NOT_LESS_OR_EQUAL", std::string(routine) + " called at " + IrqlName(now) +
                                                    "; it must run at " + IrqlName(maxIrql) +
                                                    (maxIrql == PASSIVE_LEVEL ? "" : " or below"));
}

}  // namespace sim

void KzCheckPagedCode(const char* routine) { sim::RequireIrqlAtMost(APC_LEVEL, routine); }
