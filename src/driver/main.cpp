// SPDX-License-Identifier: MIT
// xjmaint takes no arguments and reads no environment; its exit status is its only report.
#include "driver/driver.h"

int main() {
    return RunMaintenance();
}
