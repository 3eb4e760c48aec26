// SPDX-License-Identifier: MIT
#include "install/install.h"

#include "host/host.h"

#include <cstring>

namespace {

constexpr std::int32_t ABSENT_MARKER = 9999;
constexpr char LEVEL_PROFILE_TAIL[] = ":\\ZORLVL.INI";

// Builds the level profile's path on the drive into path.
void BuildProfilePath(char* path, unsigned char driveLetter) {
    path[0] = static_cast<char>(driveLetter);
    path[1] = '\0';
    std::strcat(path, LEVEL_PROFILE_TAIL);
}

} // namespace

int FileExists(const char* path) {
    unsigned char findBuffer[FIND_ENTRY_SIZE];
    std::uint32_t searchHandle = HDIR_CREATE;
    std::uint32_t count = 1;
    std::uint32_t rc = DosFindFirst(path, &searchHandle, FILE_READONLY, findBuffer,
                                    sizeof findBuffer, &count, FIL_STANDARD);
    return rc == NO_ERROR ? 1 : 0;
}

std::uint16_t QueryLevelInt(const char* app, const char* key, std::uint16_t* value,
                            unsigned char bootDriveLetter) {
    static char profilePath[PATH_BUFFER_SIZE];
    BuildProfilePath(profilePath, bootDriveLetter);
    if (!FileExists(profilePath)) {
        *value = 0;
        return 0;
    }
    std::uint32_t profile = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), profilePath);
    *value = static_cast<std::uint16_t>(PrfQueryProfileInt(profile, app, key, ABSENT_MARKER));
    if (*value == ABSENT_MARKER) {
        *value = 0;
    }
    PrfCloseProfile(profile);
    return 0;
}

std::uint16_t QueryLevelString(const char* app, const char* key, char* destination,
                               unsigned char bootDriveLetter) {
    static char profilePath[PATH_BUFFER_SIZE];
    static char value[LEVEL_VALUE_SIZE];
    BuildProfilePath(profilePath, bootDriveLetter);
    if (!FileExists(profilePath)) {
        return 0;
    }
    std::uint32_t profile = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), profilePath);
    std::uint32_t length =
        PrfQueryProfileString(profile, app, key, nullptr, value, LEVEL_VALUE_SIZE);
    if (length != 0) {
        value[LEVEL_VALUE_SIZE - 1] = '\0'; // whatever the host wrote, the copy ends here
        if (std::strcmp(key, "PATH") == 0) {
            destination[0] = value[0];
        } else {
            std::strcpy(destination, value);
        }
    }
    PrfCloseProfile(profile);
    return 0;
}

void QueryInstallation(unsigned char bootDriveLetter, char* productDriveSpec,
                       std::int32_t* guiInstalled) {
    std::uint16_t release = 0;
    char pathValue[1] = {'\0'};
    char productDriveLetter = '\0';
    // As large as the query's buffer, so that a tag late in a long list still counts.
    char components[LEVEL_VALUE_SIZE] = "";
    char modulePath[PATH_BUFFER_SIZE] = "X:\\";
    std::int32_t found = 0;

    QueryLevelInt(LEVEL_APP, "RELEASE", &release, bootDriveLetter);
    QueryLevelString(LEVEL_APP, "PATH", pathValue, bootDriveLetter);
    if (pathValue[0] != '\0') {
        productDriveLetter = pathValue[0];
    }
    if (release != 0) {
        QueryLevelString(LEVEL_APP, "COMPONENTS", components, bootDriveLetter);
        if (std::strstr(components, GUI_TAG) != nullptr) {
            // With no drive letter the path begins at the NUL: relative to the boot drive.
            modulePath[0] = productDriveLetter;
            std::strcat(modulePath, MODULE_TAIL);
        }
        // Without the tag the path is still the bare "X:\" root, which is never a file.
        if (FileExists(modulePath)) {
            found = 1;
        }
    }
    productDriveSpec[0] = productDriveLetter;
    *guiInstalled = found;
}
