// SPDX-License-Identifier: MIT
#include "support/recording_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Stands in for the host's system calls: each one notes its name and arguments as a line of text
// in host.calls, then answers from values the test has set in the same object. A test calls
// ResetHost, sets files, profile entries or return codes through Host(), runs the code and
// compares the recorded lines. The file calls model one open file at a time, and DosOpen decides
// whether it counts as a load or a store, which DosClose consults later.
RecordingHost host;

// The handle of the open file, and whether it was opened to store.
constexpr std::uint32_t kFileHandle = 0x42;
// Set by each DosOpen, even one that fails, and read by DosClose to choose between the two close
// codes.
bool storing = false;

// Pads to at least four digits, so the file handle 0x42 is recorded as 0x0042; larger values keep
// all their digits, and eight of them still fit the buffer.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// Quotes keep a null pointer apart from the text "null", which is recorded with its quotes.
std::string Str(const char* s) {
    return s == nullptr ? "null" : std::string("\"") + s + "\"";
}

void Record(std::string call) {
    host.calls.push_back(std::move(call));
}

} // namespace

std::vector<std::string> RecordingHost::CallsOf(const std::string& prefix) const {
    std::vector<std::string> matching;
    for (const auto& call : calls) {
        // rfind from position 0 can match only at the start. "DosOpen(" picks one function,
        // "PrfQueryProfile" both the Int and the String query, and an empty prefix gives all
        // calls, in the order they were made.
        if (call.rfind(prefix, 0) == 0) {
            matching.push_back(call);
        }
    }
    return matching;
}

void RecordingHost::InstallProduct() {
    // Both assignments replace what a test had put there, so additions must come after this call.
    // Profile keys are joined as application, slash, key, the form the two queries look up.
    files = {"C:\\ZORLVL.INI", "D:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL"};
    profile = {{"ZOR_XJ/RELEASE", "3"},
               {"ZOR_XJ/PATH", "D:\\ZEDUDA"},
               {"ZOR_XJ/COMPONENTS", "[BASE][GUI]"}};
}

RecordingHost& Host() {
    return host;
}

void ResetHost() {
    // Assigned in place, so references obtained from Host() stay valid. storing lives outside the
    // object and needs its own reset.
    host = RecordingHost{};
    storing = false;
}

std::uint32_t DosQuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                              std::uint32_t cbBuf) {
    Record("DosQuerySysInfo(" + std::to_string(iStart) + ", " + std::to_string(iLast) + ", " +
           std::to_string(cbBuf) + ")");
    // Copies the size of bootDrive whatever range and buffer size were asked for, so the caller's
    // buffer must hold at least that much.
    std::memcpy(pBuf, &host.bootDrive, sizeof host.bootDrive);
    return NO_ERROR;
}

std::uint32_t DosFindFirst(const char* pszFileSpec, std::uint32_t* phdir, std::uint32_t flAttribute,
                           void* pfindbuf, std::uint32_t cbBuf, std::uint32_t* pcFileNames,
                           std::uint32_t ulInfoLevel) {
    // The handle and the count are recorded as the caller passed them in, before a match sets the
    // count to 1.
    Record("DosFindFirst(" + Str(pszFileSpec) + ", hdir=" + Hex(*phdir) +
           ", attr=" + Hex(flAttribute) + ", cb=" + std::to_string(cbBuf) + ", count=" +
           std::to_string(*pcFileNames) + ", level=" + std::to_string(ulInfoLevel) + ")");
    std::memset(pfindbuf, 0, cbBuf); // the whole buffer must be writable
    // The specification is looked up as it stands: wildcards are not expanded, so a pattern finds
    // nothing unless files holds that very text.
    if (host.files.count(pszFileSpec) == 0) {
        return ERROR_NO_MORE_FILES;
    }
    *pcFileNames = 1;
    return NO_ERROR;
}

std::uint32_t WinQueryAnchorBlock(std::uint32_t hwnd) {
    Record("WinQueryAnchorBlock(" + std::to_string(hwnd) + ")");
    return 0x55;
}

std::uint32_t PrfOpenProfile(std::uint32_t hab, const char* pszFileName) {
    Record("PrfOpenProfile(" + Hex(hab) + ", " + Str(pszFileName) + ")");
    // The same handle comes back for every file name, and the queries do not check it; a wrong
    // name or handle shows only in the recorded calls.
    return host.profileHandle;
}

std::int32_t PrfQueryProfileInt(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                std::int32_t sDefault) {
    Record("PrfQueryProfileInt(" + Hex(hini) + ", " + Str(pszApp) + ", " + Str(pszKey) + ", " +
           std::to_string(sDefault) + ")");
    auto it = host.profile.find(std::string(pszApp) + "/" + pszKey);
    // The default serves a missing key only. A value that is present but not a number gives 0,
    // since strtoll converts nothing.
    return it == host.profile.end()
               ? sDefault
               : static_cast<std::int32_t>(std::strtoll(it->second.c_str(), nullptr, 10));
}

std::uint32_t PrfQueryProfileString(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                    const char* pszDefault, void* pBuffer,
                                    std::uint32_t cchBufferMax) {
    Record("PrfQueryProfileString(" + Hex(hini) + ", " + Str(pszApp) + ", " + Str(pszKey) + ", " +
           Str(pszDefault) + ", " + std::to_string(cchBufferMax) + ")");
    auto it = host.profile.find(std::string(pszApp) + "/" + pszKey);
    // A missing key returns 0 with the buffer untouched; the default is recorded but not copied. A
    // size of 0 must also stop here, or cchBufferMax - 1 would wrap round to the largest value.
    if (it == host.profile.end() || cchBufferMax == 0) {
        return 0;
    }
    std::uint32_t count = static_cast<std::uint32_t>(it->second.size());
    // Keeps room for the terminating null, which the returned count includes. "D:\ZEDUDA" has 9
    // characters: a buffer of 20 gets them all and the result is 10, a buffer of 5 gets "D:\Z" and
    // the result is 5.
    if (count > cchBufferMax - 1) {
        count = cchBufferMax - 1;
    }
    std::memcpy(pBuffer, it->second.data(), count);
    static_cast<char*>(pBuffer)[count] = '\0';
    return count + 1;
}

std::uint32_t PrfCloseProfile(std::uint32_t hini) {
    Record("PrfCloseProfile(" + Hex(hini) + ")");
    return HOST_TRUE;
}

std::uint32_t WinRegisterObjectClass(const char* pszClassName, const char* pszModName) {
    Record("WinRegisterObjectClass(" + Str(pszClassName) + ", " + Str(pszModName) + ")");
    // Registering, replacing and deregistering share registryResult, so a test sets one outcome
    // for all three.
    return host.registryResult;
}

std::uint32_t WinReplaceObjectClass(const char* pszOldClass, const char* pszNewClass,
                                    std::uint32_t fReplace) {
    Record("WinReplaceObjectClass(" + Str(pszOldClass) + ", " + Str(pszNewClass) + ", " +
           std::to_string(fReplace) + ")");
    return host.registryResult;
}

std::uint32_t WinDeregisterObjectClass(const char* pszClassName) {
    Record("WinDeregisterObjectClass(" + Str(pszClassName) + ")");
    return host.registryResult;
}

std::uint32_t DosError(std::uint32_t error) {
    Record("DosError(" + std::to_string(error) + ")");
    return NO_ERROR;
}

std::uint32_t DosOpen(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
                      std::uint32_t cbFile, std::uint32_t ulAttribute, std::uint32_t fsOpenFlags,
                      std::uint32_t fsOpenMode, void* peaop2) {
    Record("DosOpen(" + Str(pszFileName) + ", size=" + std::to_string(cbFile) +
           ", attr=" + Hex(ulAttribute) + ", flags=" + Hex(fsOpenFlags) +
           ", mode=" + Hex(fsOpenMode) + ", ea=" + (peaop2 == nullptr ? "null" : "set") + ")");
    // Any flags other than exactly OPEN_ACTION_OPEN_IF_EXISTS make this a store.
    storing = fsOpenFlags != OPEN_ACTION_OPEN_IF_EXISTS;
    std::uint32_t rc = storing ? host.storeOpenRc : host.loadOpenRc;
    // A missing file matters to a load only, and an error set in loadOpenRc takes precedence over
    // it.
    if (!storing && !host.fileExists && rc == NO_ERROR) {
        rc = ERROR_OPEN_FAILED;
    }
    // On failure the caller's handle and action keep their old values.
    if (rc == NO_ERROR) {
        *phf = kFileHandle;
        *pulAction = storing ? FILE_TRUNCATED : FILE_EXISTED;
    }
    return rc;
}

std::uint32_t DosQueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                               std::uint32_t cbInfoBuf) {
    Record("DosQueryFileInfo(" + Hex(hf) + ", " + std::to_string(ulInfoLevel) + ", " +
           std::to_string(cbInfoBuf) + ")");
    if (host.queryRc != NO_ERROR) {
        return host.queryRc;
    }
    FILESTATUS3 info{};
    // reportedSize, when set, replaces the true size, so a test can make the size disagree with
    // what DosRead delivers, as for a file that changes in between.
    info.cbFile = host.reportedSize.value_or(static_cast<std::uint32_t>(host.fileContent.size()));
    std::memcpy(pInfoBuf, &info, sizeof info);
    return NO_ERROR;
}

std::uint32_t DosRead(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                      std::uint32_t* pcbActual) {
    Record("DosRead(" + Hex(hf) + ", " + std::to_string(cbRead) + ")");
    if (host.readRc != NO_ERROR) {
        return host.readRc;
    }
    // There is no file position: each read starts at the beginning of the content. With 10 bytes
    // of content, a request for 4 gets 4 and a request for 100 gets 10.
    std::uint32_t count = std::min<std::uint32_t>(cbRead, host.fileContent.size());
    std::memcpy(pBuffer, host.fileContent.data(), count);
    *pcbActual = count;
    return NO_ERROR;
}

std::uint32_t DosWrite(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                       std::uint32_t* pcbActual) {
    Record("DosWrite(" + Hex(hf) + ", " + std::to_string(cbWrite) + ")");
    if (host.writeRc != NO_ERROR) {
        *pcbActual = 0;
        return host.writeRc;
    }
    *pcbActual = cbWrite - std::min(cbWrite, host.writeShortBy);
    // Replaces what an earlier write left, so written holds the last successful write alone. With
    // cbWrite 10 and writeShortBy 3 it keeps 7 bytes; with writeShortBy 20 the min above makes
    // that 0 instead of wrapping. The call still returns NO_ERROR, so the count alone reveals a
    // short write.
    host.written.assign(static_cast<const char*>(pBuffer), *pcbActual);
    return NO_ERROR;
}

std::uint32_t DosClose(std::uint32_t hf) {
    Record("DosClose(" + Hex(hf) + ")");
    // Chosen by the latest DosOpen, not by the handle, so a test can fail the close of a store and
    // let that of a load succeed.
    return storing ? host.storeCloseRc : host.loadCloseRc;
}
