// SPDX-License-Identifier: MIT
#include "driver/driver.h"

#include "classes/classes.h"
#include "config/config.h"
#include "host/host.h"
#include "install/install.h"

#include <cstring>

namespace {

// Finds the boot drive and the installed product, then renews the class registrations and the help
// path if the graphical component is there. The boot letter comes first because both the
// installation query and the path update need it. Only the path update's result reaches the exit
// status.
constexpr char DRIVE_SPEC_TEMPLATE[] = "X:";

} // namespace

unsigned char QueryBootDrive() {
    std::uint32_t bootDrive = 0;
    DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &bootDrive, sizeof bootDrive);
    // Drive 3 gives 67, which is 'C'.
    return static_cast<unsigned char>(bootDrive + 64);
}

int RunMaintenance() {
    char bootDriveSpec[sizeof DRIVE_SPEC_TEMPLATE];
    char productDriveSpec[sizeof DRIVE_SPEC_TEMPLATE];
    // The size counts the NUL, so each copy is terminated and only its letter needs replacing.
    std::memcpy(bootDriveSpec, DRIVE_SPEC_TEMPLATE, sizeof bootDriveSpec);
    std::memcpy(productDriveSpec, DRIVE_SPEC_TEMPLATE, sizeof productDriveSpec);
    std::int32_t guiInstalled = 0;
    int exitStatus = 0;

    unsigned char bootDriveLetter = QueryBootDrive();
    bootDriveSpec[0] = static_cast<char>(bootDriveLetter);
    QueryInstallation(bootDriveLetter, productDriveSpec, &guiInstalled);
    if (guiInstalled != 0) {
        // Undo whatever an earlier installation left, then register afresh.
        DeregisterClasses();
        RegisterClasses();
        exitStatus = static_cast<int>(UpdateHelpPath(bootDriveSpec, productDriveSpec));
    }
    return exitStatus;
}
