// SPDX-License-Identifier: MIT
// The host's calls: every one of them enters the simulation through Call(), the one place
// that does what each call needs done on its way in. A call added here without Call() stands
// out among its neighbours.
#include "host/host.h"
#include "host/sim.h"

#include <cstdlib>

namespace {

// The registry's calls keep its session open; every other call ends it first, so that the
// registry's changes land before the process does anything else.
enum class Door { Registry, Other };

void EndAtExit();

void StartOnce() {
    static const bool started = [] {
        sim::SysStartHost();
        return std::atexit(EndAtExit) == 0;
    }();
    static_cast<void>(started);
}

// Starts the host once, ends the registry session unless the call is the registry's, and
// turns any exception (a failed allocation) into the call's failure value: nothing but a
// status ever leaves a host call.
template <typename Result, typename Body>
Result Call(Door door, Result failure, Body&& body) noexcept {
    try {
        StartOnce();
        if (door != Door::Registry) {
            sim::EndRegistrySession();
        }
        return body();
    } catch (...) {
        return failure;
    }
}

// The end of the process is the last turn to something else.
void EndAtExit() {
    Call(Door::Other, 0, [] { return 0; });
}

} // namespace

std::uint32_t DosQuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                              std::uint32_t cbBuf) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY,
                [&] { return sim::QuerySysInfo(iStart, iLast, pBuf, cbBuf); });
}

std::uint32_t DosFindFirst(const char* pszFileSpec, std::uint32_t* phdir,
                           std::uint32_t /*flAttribute*/, void* pfindbuf, std::uint32_t cbBuf,
                           std::uint32_t* pcFileNames, std::uint32_t ulInfoLevel) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return sim::FindFirst(pszFileSpec, phdir, pfindbuf, cbBuf, pcFileNames, ulInfoLevel);
    });
}

std::uint32_t DosError(std::uint32_t error) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY, [&] { return sim::SetHardErrors(error); });
}

std::uint32_t DosOpen(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
                      std::uint32_t cbFile, std::uint32_t ulAttribute, std::uint32_t fsOpenFlags,
                      std::uint32_t fsOpenMode, void* peaop2) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY, [&] {
        return sim::OpenFile(pszFileName, phf, pulAction, cbFile, ulAttribute, fsOpenFlags,
                             fsOpenMode, peaop2);
    });
}

std::uint32_t DosQueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                               std::uint32_t cbInfoBuf) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY,
                [&] { return sim::QueryFileInfo(hf, ulInfoLevel, pInfoBuf, cbInfoBuf); });
}

std::uint32_t DosRead(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                      std::uint32_t* pcbActual) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY,
                [&] { return sim::ReadFile(hf, pBuffer, cbRead, pcbActual); });
}

std::uint32_t DosWrite(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                       std::uint32_t* pcbActual) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY,
                [&] { return sim::WriteFile(hf, pBuffer, cbWrite, pcbActual); });
}

std::uint32_t DosClose(std::uint32_t hf) {
    return Call(Door::Other, ERROR_NOT_ENOUGH_MEMORY, [&] { return sim::CloseFile(hf); });
}

std::uint32_t WinQueryAnchorBlock(std::uint32_t /*hwnd*/) {
    return Call(Door::Other, std::uint32_t{1}, [] { return std::uint32_t{1}; });
}

std::uint32_t PrfOpenProfile(std::uint32_t /*hab*/, const char* pszFileName) {
    return Call(Door::Other, std::uint32_t{0}, [&] { return sim::OpenProfile(pszFileName); });
}

std::int32_t PrfQueryProfileInt(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                std::int32_t sDefault) {
    return Call(Door::Other, sDefault,
                [&] { return sim::QueryProfileInt(hini, pszApp, pszKey, sDefault); });
}

std::uint32_t PrfQueryProfileString(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                    const char* pszDefault, void* pBuffer,
                                    std::uint32_t cchBufferMax) {
    return Call(Door::Other, std::uint32_t{0}, [&] {
        return sim::QueryProfileString(hini, pszApp, pszKey, pszDefault, pBuffer, cchBufferMax);
    });
}

std::uint32_t PrfCloseProfile(std::uint32_t hini) {
    return Call(Door::Other, HOST_FALSE, [&] { return sim::CloseProfile(hini); });
}

std::uint32_t WinRegisterObjectClass(const char* pszClassName, const char* pszModName) {
    return Call(Door::Registry, HOST_FALSE,
                [&] { return sim::RegisterClass(pszClassName, pszModName); });
}

std::uint32_t WinReplaceObjectClass(const char* pszOldClass, const char* pszNewClass,
                                    std::uint32_t fReplace) {
    return Call(Door::Registry, HOST_FALSE,
                [&] { return sim::ReplaceClass(pszOldClass, pszNewClass, fReplace); });
}

std::uint32_t WinDeregisterObjectClass(const char* pszClassName) {
    return Call(Door::Registry, HOST_FALSE, [&] { return sim::DeregisterClass(pszClassName); });
}
