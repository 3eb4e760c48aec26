// SPDX-License-Identifier: MIT
// The host's calls, as the program uses them. This header is the whole interface between the
// program and its operating system: the routines above it include nothing else of the
// platform. On Linux the calls are simulated on a host root (the current directory; see
// docs/host.md); tests may link a recording host in place of the simulation.
//
// Every call returns its status (0, or one of the ERROR_ numbers below), except where noted.
// The calls are made by one thread at a time: the host guards none of its state against two.
#pragma once

#include <cstdint>

// Error numbers.
constexpr std::uint32_t NO_ERROR = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_INVALID_DATA = 13;
constexpr std::uint32_t ERROR_INVALID_DRIVE = 15;
constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;
constexpr std::uint32_t ERROR_WRITE_PROTECT = 19;
constexpr std::uint32_t ERROR_WRITE_FAULT = 29;
constexpr std::uint32_t ERROR_READ_FAULT = 30;
constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_OPEN_FAILED = 110;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;

// A path buffer: the longest path, 259 characters, and its NUL.
constexpr std::uint32_t PATH_BUFFER_SIZE = 260;

constexpr std::uint32_t HOST_TRUE = 1;
constexpr std::uint32_t HOST_FALSE = 0;

// System information.
constexpr std::uint32_t QSV_BOOT_DRIVE = 5;

// Stores the values of the indexes iStart..iLast, one 32-bit number each, into pBuf.
// QSV_BOOT_DRIVE gives the boot drive's number, 1 for A.
std::uint32_t DosQuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                              std::uint32_t cbBuf);

// File attributes and information levels.
constexpr std::uint32_t FILE_NORMAL = 0x0000;
constexpr std::uint32_t FILE_READONLY = 0x0001;
constexpr std::uint32_t FIL_STANDARD = 1;

// Standard file information: the host's layout, 24 bytes.
struct FILESTATUS3 {
    std::uint16_t fdateCreation;
    std::uint16_t ftimeCreation;
    std::uint16_t fdateLastAccess;
    std::uint16_t ftimeLastAccess;
    std::uint16_t fdateLastWrite;
    std::uint16_t ftimeLastWrite;
    std::uint32_t cbFile;
    std::uint32_t cbFileAlloc;
    std::uint32_t attrFile;
};
static_assert(sizeof(FILESTATUS3) == 24);

// One search result of level FIL_STANDARD: FILESTATUS3's fields behind the offset of the next
// entry, then the name's length and the name. The buffer for one entry is 286 bytes.
constexpr std::uint32_t FIND_ENTRY_SIZE = 286;
constexpr std::uint32_t HDIR_CREATE = 0xFFFFFFFF;

// Looks for the file that pszFileSpec names (no wildcards). Returns 0 and *pcFileNames = 1
// when it names a regular file; ERROR_NO_MORE_FILES when not. *phdir == HDIR_CREATE asks
// for a new search handle; a handle holds no resource.
std::uint32_t DosFindFirst(const char* pszFileSpec, std::uint32_t* phdir, std::uint32_t flAttribute,
                           void* pfindbuf, std::uint32_t cbBuf, std::uint32_t* pcFileNames,
                           std::uint32_t ulInfoLevel);

// Hard-error pop-ups: off or on. The simulated host has none and only records the setting.
constexpr std::uint32_t FERR_DISABLEHARDERR = 0;
constexpr std::uint32_t FERR_ENABLEHARDERR = 1;
std::uint32_t DosError(std::uint32_t error);

// Open flags, open modes and the actions that DosOpen reports.
constexpr std::uint32_t OPEN_ACTION_FAIL_IF_NEW = 0x0000;
constexpr std::uint32_t OPEN_ACTION_OPEN_IF_EXISTS = 0x0001;
constexpr std::uint32_t OPEN_ACTION_REPLACE_IF_EXISTS = 0x0002;
constexpr std::uint32_t OPEN_ACTION_CREATE_IF_NEW = 0x0010;
constexpr std::uint32_t OPEN_ACCESS_READWRITE = 0x0002;
constexpr std::uint32_t OPEN_SHARE_DENYREADWRITE = 0x0010;
constexpr std::uint32_t FILE_EXISTED = 1;
constexpr std::uint32_t FILE_CREATED = 2;
constexpr std::uint32_t FILE_TRUNCATED = 3;

// Opens pszFileName. Open existing (OPEN_ACTION_OPEN_IF_EXISTS): a missing file gives
// ERROR_OPEN_FAILED. Replace or create (OPEN_ACTION_CREATE_IF_NEW |
// OPEN_ACTION_REPLACE_IF_EXISTS): the writes build a new file of initial size cbFile that
// DosClose puts in the old one's place all at once, or not at all; it is refused with
// ERROR_SHARING_VIOLATION when the file at the name is no longer, unchanged, the one that
// this process last opened by that name. Deny read-write keeps every other open of the file
// out while the handle lives (ERROR_SHARING_VIOLATION, at once).
std::uint32_t DosOpen(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
                      std::uint32_t cbFile, std::uint32_t ulAttribute, std::uint32_t fsOpenFlags,
                      std::uint32_t fsOpenMode, void* peaop2);

// Level FIL_STANDARD into a FILESTATUS3 (cbInfoBuf at least 24).
std::uint32_t DosQueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                               std::uint32_t cbInfoBuf);

// Reads until cbRead bytes are read or the file ends; *pcbActual is the count read. A replace's
// handle is not read (ERROR_ACCESS_DENIED).
std::uint32_t DosRead(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                      std::uint32_t* pcbActual);

// Writes all cbWrite bytes or fails; a failed write dooms a replace: its DosClose discards
// the new file and returns the error.
std::uint32_t DosWrite(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                       std::uint32_t* pcbActual);

// Closes the handle; for a replace, makes the new content durable in the old one's place, or
// writes nothing when it equals the old file.
std::uint32_t DosClose(std::uint32_t hf);

// Profiles. Handles are non-zero; the null handle stands for a profile that could not be
// read, and every query on it gives the default.
constexpr std::uint32_t HWND_DESKTOP = 1;

// Returns a non-zero anchor block.
std::uint32_t WinQueryAnchorBlock(std::uint32_t hwnd);
// Returns a profile handle, or 0 when the file cannot be read.
std::uint32_t PrfOpenProfile(std::uint32_t hab, const char* pszFileName);
// Returns the key's value as a signed decimal number, or sDefault when it is missing.
std::int32_t PrfQueryProfileInt(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                std::int32_t sDefault);
// Copies the value (or pszDefault when it is missing) and a NUL into pBuffer, cut to
// cchBufferMax bytes with the NUL last; returns the count copied, NUL included. Missing with
// no default: returns 0 and writes nothing.
std::uint32_t PrfQueryProfileString(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                    const char* pszDefault, void* pBuffer,
                                    std::uint32_t cchBufferMax);
// Frees the handle; returns HOST_TRUE, or HOST_FALSE for a handle that is not open.
std::uint32_t PrfCloseProfile(std::uint32_t hini);

// The desktop class registry (classes.ini in the host root). Each returns HOST_TRUE or
// HOST_FALSE; a call that fails changes nothing. A run's changes are written together when it
// turns to any other host call or ends; a registry locked by another for more than a few
// seconds fails every call of the group.

// Registers the class as implemented in the module; a registered class gets the new module.
std::uint32_t WinRegisterObjectClass(const char* pszClassName, const char* pszModName);
// fReplace 1: pszNewClass replaces pszOldClass (one replacement per old class).
// fReplace 0: removes exactly that replacement; HOST_FALSE when it is not recorded.
std::uint32_t WinReplaceObjectClass(const char* pszOldClass, const char* pszNewClass,
                                    std::uint32_t fReplace);
// Removes the class; HOST_FALSE when it is not registered.
std::uint32_t WinDeregisterObjectClass(const char* pszClassName);
