// SPDX-License-Identifier: MIT
// Adding the product's help directory to SET HELP in CONFIG.SYS.
#include "config/config.h"

#include "host/host.h"

#include <cstdio>
#include <cstdlib>

std::uint32_t UpdateHelpPath(const char* bootDriveSpec, const char* productDriveSpec) {
    char configPath[PATH_BUFFER_SIZE];
    std::snprintf(configPath, sizeof configPath, "%s\\CONFIG.SYS", bootDriveSpec);
    char* text = nullptr;
    if (LoadTextFile(configPath, &text) != NO_ERROR) {
        return ERROR_READ_FAULT;
    }
    char helpDirectory[PATH_BUFFER_SIZE];
    std::snprintf(helpDirectory, sizeof helpDirectory, "%s\\ZEDUDA\\NETPROG", productDriveSpec);
    AddPathToStatement(text, STMT_SET_HELP, nullptr, helpDirectory, POS_APPEND);
    // Written back also when nothing changed: the load's end normalisation is kept.
    std::uint32_t rc = StoreTextFile(configPath, &text) == NO_ERROR ? NO_ERROR : ERROR_WRITE_FAULT;
    std::free(text);
    return rc;
}
