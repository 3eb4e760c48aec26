// SPDX-License-Identifier: MIT
// The program driver: one run of the maintenance, from the boot drive to the exit status.
#pragma once

#include <cstdint>

// The boot drive's letter: 'A' for drive number 1.
unsigned char QueryBootDrive();

// Runs the maintenance once. When the graphical component is installed, re-registers the
// product's classes and adds the help directory to CONFIG.SYS. Returns the exit status: 0
// when done or when there was nothing to do, 30 when CONFIG.SYS cannot be read, 29 when it
// cannot be written back.
int RunMaintenance();
