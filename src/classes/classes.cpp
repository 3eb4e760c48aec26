// SPDX-License-Identifier: MIT
#include "classes/classes.h"

#include "host/host.h"

#include <array>

namespace {

constexpr char CLASS_MODULE[] = "xjdesk";

struct ClassPair {
    const char* productClass;
    const char* hostClass;
};

// Both functions walk this table, so a pair added here is registered and also undone; the array's
// size must grow with it.
constexpr std::array<ClassPair, 4> CLASS_PAIRS = {{
    {"XJDisk", "DTDisk"},
    {"XJPrinter", "DTPrinter"},
    {"XJDirectory", "DTFolder"},
    {"XJDataFile", "DTDataFile"},
}};

} // namespace

void RegisterClasses() {
    for (const ClassPair& pair : CLASS_PAIRS) {
        // Registered first, because the replacement that follows names this class.
        WinRegisterObjectClass(pair.productClass, CLASS_MODULE);
        WinReplaceObjectClass(pair.hostClass, pair.productClass, HOST_TRUE);
    }
}

void DeregisterClasses() {
    for (const ClassPair& pair : CLASS_PAIRS) {
        // Reverses the steps within a pair: the replacement ends before the class it names is
        // deregistered.
        WinReplaceObjectClass(pair.hostClass, pair.productClass, HOST_FALSE);
        WinDeregisterObjectClass(pair.productClass);
    }
}
