// SPDX-License-Identifier: MIT
// The share-mode locks (run.cpp): a run holds what it opens with deny read-write by an
// exclusive lock, and waits for another's lock only within one budget.
#pragma once

#include "host/internal.h"

#include <cstdint>

namespace sim {

// Waiting for a lock that another process holds: never, or as long as the process's budget
// of kLockBudgetMilliseconds lasts, which all its waits share.
constexpr unsigned kLockBudgetMilliseconds = 3000;
enum class Wait { None, Bounded };
// Takes fd's exclusive lock: 0, or ERROR_SHARING_VIOLATION when another holds it past the
// wait.
std::uint32_t TakeLock(int fd, Wait wait);
// For the tests: the waits begun so far, and the budget put back.
unsigned LockWaitsBegun();
void ResetLockBudget();

} // namespace sim
