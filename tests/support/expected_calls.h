// SPDX-License-Identifier: MIT
// The class registry calls that a run makes, as the recording host writes them down.
#pragma once

#include <string>
#include <vector>

// Holds two ordered lists of call texts, matched as exact strings, with two calls for each class.
// In this one each replacement is undone, with 0 as the last argument, before its class is
// deregistered.
inline const std::vector<std::string> kDeregisterCalls = {
    "WinReplaceObjectClass(\"DTDisk\", \"XJDisk\", 0)",
    "WinDeregisterObjectClass(\"XJDisk\")",
    "WinReplaceObjectClass(\"DTPrinter\", \"XJPrinter\", 0)",
    "WinDeregisterObjectClass(\"XJPrinter\")",
    "WinReplaceObjectClass(\"DTFolder\", \"XJDirectory\", 0)",
    "WinDeregisterObjectClass(\"XJDirectory\")",
    "WinReplaceObjectClass(\"DTDataFile\", \"XJDataFile\", 0)",
    "WinDeregisterObjectClass(\"XJDataFile\")",
};

// The pairs run the other way round here: a class is registered before it replaces another, with 1
// as the last argument.
inline const std::vector<std::string> kRegisterCalls = {
    "WinRegisterObjectClass(\"XJDisk\", \"xjdesk\")",
    "WinReplaceObjectClass(\"DTDisk\", \"XJDisk\", 1)",
    "WinRegisterObjectClass(\"XJPrinter\", \"xjdesk\")",
    "WinReplaceObjectClass(\"DTPrinter\", \"XJPrinter\", 1)",
    "WinRegisterObjectClass(\"XJDirectory\", \"xjdesk\")",
    "WinReplaceObjectClass(\"DTFolder\", \"XJDirectory\", 1)",
    "WinRegisterObjectClass(\"XJDataFile\", \"xjdesk\")",
    "WinReplaceObjectClass(\"DTDataFile\", \"XJDataFile\", 1)",
};
