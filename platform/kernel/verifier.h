// Verifier-style checks of the stand-in kernel. A broken rule stops the machine with a
// message that names the rule; a test can trap violations as exceptions instead.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace sim {

struct VerifierViolation : std::runtime_error {
    VerifierViolation(std::string rule_, const std::string& detail)
        : std::runtime_error(rule_ + ": " + detail), rule(std::move(rule_)) {}
    std::string rule;
};

// Reports a broken rule. Without a trap it prints "*** VERIFIER <rule>: <detail>" and aborts;
// with a ScopedVerifierTrap on the calling thread it throws VerifierViolation.
[[noreturn]] void VerifierFail(const std::string& rule, const std::string& detail);

// While one lives on a thread, that thread's violations throw instead of aborting.
class ScopedVerifierTrap {
public:
    ScopedVerifierTrap();
    ~ScopedVerifierTrap();
    ScopedVerifierTrap(const ScopedVerifierTrap&) = delete;
    ScopedVerifierTrap& operator=(const ScopedVerifierTrap&) = delete;
};

// The rule a call breaks on this thread, or "" when it breaks none (for tests).
std::string RuleBroken(const std::function<void()>& call);

// Checks that the caller runs at or below the given IRQL; `routine` names the caller.
void RequireIrqlAtMost(unsigned char maxIrql, const char* routine);

}  // namespace sim
