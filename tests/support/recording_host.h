// SPDX-License-Identifier: MIT
// A host of the tests' own that records every call the routines make, with its arguments,
// and answers from a script. Linked in place of the simulated host.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct RecordingHost {
    std::vector<std::string> calls;

    std::uint32_t bootDrive = 3;
    std::set<std::string> files;                // paths that DosFindFirst finds
    std::map<std::string, std::string> profile; // "APP/KEY" -> value of any open profile
    std::uint32_t profileHandle = 0x77;         // what PrfOpenProfile gives
    std::uint32_t registryResult = HOST_TRUE;

    // The one file that DosOpen knows, and how each step of its use answers.
    std::string fileContent;
    bool fileExists = true;
    std::uint32_t loadOpenRc = NO_ERROR;
    std::uint32_t storeOpenRc = NO_ERROR;
    std::uint32_t queryRc = NO_ERROR;
    std::optional<std::uint32_t> reportedSize; // cbFile, when not the content's size
    std::uint32_t readRc = NO_ERROR;
    std::uint32_t writeRc = NO_ERROR;
    std::uint32_t writeShortBy = 0;
    std::uint32_t loadCloseRc = NO_ERROR;
    std::uint32_t storeCloseRc = NO_ERROR;
    std::string written; // what the store wrote

    // The usual installation: the level profile on C (RELEASE 3, PATH D:\ZEDUDA, COMPONENTS
    // [BASE][GUI]) and the module file on D.
    void InstallProduct();

    // The calls whose names begin with prefix, in order.
    std::vector<std::string> CallsOf(const std::string& prefix) const;
};

// The host that the calls see; reset at the start of each test.
RecordingHost& Host();
void ResetHost();
