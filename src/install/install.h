// SPDX-License-Identifier: MIT
// Installation discovery: the product's level profile ZORLVL.INI on the boot drive, and the
// graphical component's module file on the product drive.
#pragma once

#include <cstdint>

// The level profile's application, the graphical component's module file behind the product
// drive's letter and colon, and the component's tag in COMPONENTS.
constexpr char LEVEL_APP[] = "ZOR_XJ";
constexpr char MODULE_TAIL[] = "ZEDUDA\\NETLIB\\XJGMDL10.DLL";
constexpr char GUI_TAG[] = "[GUI]";

// Length of the buffer that receives a profile string value, NUL included.
constexpr std::uint32_t LEVEL_VALUE_SIZE = 520;

// 1 when path names an existing ordinary file, read-only or not; else 0.
int FileExists(const char* path);

// Reads the integer key of application app from the level profile on the boot drive into
// *value (its low 16 bits). A missing profile or key, or a value whose low 16 bits are 9999,
// gives 0. Returns 0.
std::uint16_t QueryLevelInt(const char* app, const char* key, std::uint16_t* value,
                            unsigned char bootDriveLetter);

// Reads the string key of application app from the level profile on the boot drive into
// destination, which has room for LEVEL_VALUE_SIZE bytes. For the key "PATH" only the
// value's first byte is written, without a NUL. A missing profile or key leaves destination
// unchanged. Returns 0.
std::uint16_t QueryLevelString(const char* app, const char* key, char* destination,
                               unsigned char bootDriveLetter);

// Finds the product drive and whether the graphical component is installed: "RELEASE"
// non-zero, "[GUI]" in "COMPONENTS", and ZEDUDA\NETLIB\XJGMDL10.DLL on the drive whose letter
// begins "PATH". Writes byte 0 of productDriveSpec (the letter, or NUL when there is none)
// and *guiInstalled (1 or 0).
void QueryInstallation(unsigned char bootDriveLetter, char* productDriveSpec,
                       std::int32_t* guiInstalled);
