// SPDX-License-Identifier: MIT
// The sixteen class registry calls, in their order, whatever the registry answers.
#include "classes/classes.h"
#include "support/expected_calls.h"
#include "support/recording_host.h"

#include <gtest/gtest.h>

namespace {

class ClassCalls : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ClassCalls, AllEightCallsOfEachRoutineInOrder) {
    ResetHost();
    Host().registryResult = GetParam();
    RegisterClasses();
    EXPECT_EQ(Host().calls, kRegisterCalls);
    Host().calls.clear();
    DeregisterClasses();
    EXPECT_EQ(Host().calls, kDeregisterCalls);
}

INSTANTIATE_TEST_SUITE_P(RegistryAnswers, ClassCalls, ::testing::Values(HOST_TRUE, HOST_FALSE));

} // namespace
