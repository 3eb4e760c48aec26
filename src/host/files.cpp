// SPDX-License-Identifier: MIT
// System information and the file calls of the simulated host.
#include "host/calls.h"
#include "host/date.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/replace.h"
#include "host/seam.h"

#include <array>
#include <cstring>

namespace sim {
namespace {

constexpr std::size_t kMaxHandles = 16;
constexpr std::uint32_t kOpenExisting = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr std::uint32_t kReplaceOrCreate =
    OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
// Read-write, deny read-write; bit 3 has no name and no effect here.
constexpr std::uint32_t kModeBit3 = 0x0008;
constexpr std::uint32_t kOpenMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE;

struct FileHandle {
    bool used = false;
    bool replacing = false;
    std::string key;   // of an existing file
    OpenedFile opened; // an existing file, held
    Replacement rep;   // a replace in progress
};
std::array<FileHandle, kMaxHandles> files;

std::uint32_t hardErrors = FERR_ENABLEHARDERR;
std::uint32_t nextSearchHandle = 2;

FileHandle* FileOf(std::uint32_t hf) {
    if (hf == 0 || hf > kMaxHandles || !files[hf - 1].used) {
        return nullptr;
    }
    return &files[hf - 1];
}

// Days since 1970-01-01 as a civil date (proleptic Gregorian), without the C library's time
// zone machinery, which reads TZ and /etc/localtime.
void CivilFromDays(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    year = static_cast<int>(static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2));
}

} // namespace

// The host's packed date (years since 1980, month, day) and time (hours, minutes, two-second
// units), in UTC.
void PackTime(std::int64_t when, std::uint16_t& date, std::uint16_t& time) {
    date = 0;
    time = 0;
    std::int64_t days = when / 86400;
    std::int64_t seconds = when % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int year = 0;
    int month = 0;
    int day = 0;
    CivilFromDays(days, year, month, day);
    if (year < 1980 || year > 1980 + 127) {
        return;
    }
    date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
    const auto hms = static_cast<int>(seconds);
    time =
        static_cast<std::uint16_t>(((hms / 3600) << 11) | ((hms / 60 % 60) << 5) | (hms % 60 / 2));
}

namespace {

std::uint32_t StatusFromStat(const FileState& st, FILESTATUS3& info) {
    if (st.size > 0xFFFFFFFF) {
        return ERROR_GEN_FAILURE; // the host's sizes are 32 bits
    }
    info = FILESTATUS3{};
    PackTime(st.changed.seconds, info.fdateCreation, info.ftimeCreation);
    PackTime(st.accessed.seconds, info.fdateLastAccess, info.ftimeLastAccess);
    PackTime(st.modified.seconds, info.fdateLastWrite, info.ftimeLastWrite);
    info.cbFile = static_cast<std::uint32_t>(st.size);
    const std::uint64_t allocated = st.blocks * 512u;
    info.cbFileAlloc = allocated > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(allocated);
    info.attrFile = (st.permissions & kOwnerWrite) != 0 ? FILE_NORMAL : FILE_READONLY;
    return NO_ERROR;
}

} // namespace

std::uint32_t DosQuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                              std::uint32_t cbBuf) {
    if (iStart != QSV_BOOT_DRIVE || iLast != QSV_BOOT_DRIVE || pBuf == nullptr ||
        cbBuf < sizeof(std::uint32_t)) {
        return ERROR_INVALID_PARAMETER;
    }
    char letter = 'C';
    const std::uint32_t rc = BootDriveLetter(letter);
    if (rc != NO_ERROR) {
        return rc; // the buffer keeps what it held: no drive is taken for the boot drive
    }
    const auto drive = static_cast<std::uint32_t>(letter - 'A' + 1);
    std::memcpy(pBuf, &drive, sizeof drive);
    return NO_ERROR;
}

std::uint32_t DosFindFirst(const char* pszFileSpec, std::uint32_t* phdir,
                           std::uint32_t /*flAttribute*/, void* pfindbuf, std::uint32_t cbBuf,
                           std::uint32_t* pcFileNames, std::uint32_t ulInfoLevel) {
    if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr ||
        pcFileNames == nullptr || *pcFileNames == 0 || ulInfoLevel != FIL_STANDARD) {
        return ERROR_INVALID_PARAMETER;
    }
    HostPath path;
    std::uint32_t rc = ResolvePath(pszFileSpec, path);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (!path.exists || path.st.type != FileType::Regular) {
        return ERROR_NO_MORE_FILES;
    }
    // oNextEntryOffset, the FILESTATUS3 fields, the name's length, the name and its NUL.
    constexpr std::uint32_t kHead = 4 + sizeof(FILESTATUS3);
    const auto length = static_cast<std::uint32_t>(path.name.size());
    if (cbBuf < kHead + 1 + length + 1) {
        return ERROR_INVALID_PARAMETER;
    }
    FILESTATUS3 info{};
    rc = StatusFromStat(path.st, info);
    if (rc != NO_ERROR) {
        return rc;
    }
    auto* out = static_cast<unsigned char*>(pfindbuf);
    std::memset(out, 0, 4);
    std::memcpy(out + 4, &info, sizeof info);
    out[kHead] = static_cast<unsigned char>(length);
    std::memcpy(out + kHead + 1, path.name.c_str(), length + 1);
    if (*phdir == HDIR_CREATE) {
        *phdir = nextSearchHandle++;
    }
    *pcFileNames = 1;
    return NO_ERROR;
}

std::uint32_t DosError(std::uint32_t error) {
    hardErrors = error;
    return NO_ERROR;
}

std::uint32_t DosOpen(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
                      std::uint32_t cbFile, std::uint32_t ulAttribute, std::uint32_t fsOpenFlags,
                      std::uint32_t fsOpenMode, void* peaop2) {
    const bool replacing = fsOpenFlags == kReplaceOrCreate;
    if (pszFileName == nullptr || phf == nullptr || pulAction == nullptr || peaop2 != nullptr ||
        (fsOpenFlags != kOpenExisting && !replacing) || (fsOpenMode & ~kModeBit3) != kOpenMode ||
        (replacing && ulAttribute != FILE_NORMAL)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::size_t slot = 0;
    while (slot < kMaxHandles && files[slot].used) {
        ++slot;
    }
    if (slot == kMaxHandles) {
        return ERROR_TOO_MANY_OPEN_FILES;
    }
    HostPath path;
    std::uint32_t rc = ResolvePath(pszFileName, path);
    if (rc == NO_ERROR && path.name.empty()) {
        rc = ERROR_ACCESS_DENIED; // the drive's root is a directory
    }
    OpenedFile opened;
    if (rc == NO_ERROR && (path.exists || !replacing)) {
        rc = path.methods->open(path, Wait::None, opened);
        if (rc == ERROR_FILE_NOT_FOUND && replacing) {
            rc = NO_ERROR; // gone meanwhile: this becomes a create
        }
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        return ERROR_OPEN_FAILED;
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    // Everything is built here and put in the slot only when it all worked: a failure on the
    // way lets go of the file at once.
    FileHandle file;
    file.used = true;
    file.replacing = replacing;
    if (replacing) {
        // A replace never overwrites what this process did not see: the file it opened last by
        // this name must still be there, unchanged, and hold what it read.
        ExpectedContent expected;
        if (!StillRememberedFile(path, expected)) {
            return ERROR_SHARING_VIOLATION;
        }
        const bool existed = opened.Valid();
        rc = BeginReplace(path, std::move(opened), Wait::None, cbFile, expected, file.rep);
        if (rc != NO_ERROR) {
            return rc;
        }
        *pulAction = existed ? FILE_TRUNCATED : FILE_CREATED;
    } else {
        RememberFile(path.key, opened.st);
        file.key = path.key;
        file.opened = std::move(opened);
        *pulAction = FILE_EXISTED;
    }
    files[slot] = std::move(file);
    *phf = static_cast<std::uint32_t>(slot + 1);
    return NO_ERROR;
}

std::uint32_t DosQueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                               std::uint32_t cbInfoBuf) {
    const FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (ulInfoLevel != FIL_STANDARD || pInfoBuf == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) {
        return ERROR_INVALID_PARAMETER;
    }
    // An existing file is what it was when it was opened, and held since. A replace that has
    // written nothing new yet is its old file, which its content equals.
    FileState st = file->replacing ? file->rep.old.st : file->opened.st;
    if (file->replacing && file->rep.temp.Valid()) {
        const int err = SysStat(file->rep.temp.Get(), st);
        if (err != 0) {
            return StatusFromErrno(err, Io::Read);
        }
    }
    FILESTATUS3 info{};
    const std::uint32_t rc = StatusFromStat(st, info);
    if (rc == NO_ERROR) {
        std::memcpy(pInfoBuf, &info, sizeof info);
    }
    return rc;
}

std::uint32_t DosRead(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                      std::uint32_t* pcbActual) {
    FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    *pcbActual = 0;
    if (file->replacing) {
        return ERROR_ACCESS_DENIED; // the new content is written, not read back
    }
    return ReadOpened(file->opened, pBuffer, cbRead, *pcbActual);
}

std::uint32_t DosWrite(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                       std::uint32_t* pcbActual) {
    FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    *pcbActual = 0;
    // An existing file is only read: what is written goes through a replace, all or nothing.
    if (!file->replacing) {
        return ERROR_ACCESS_DENIED;
    }
    const std::uint32_t rc = file->rep.methods->write(file->rep, pBuffer, cbWrite);
    if (rc == NO_ERROR) {
        *pcbActual = cbWrite;
    }
    return rc;
}

std::uint32_t DosClose(std::uint32_t hf) {
    FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    // The slot is free from here on, whatever happens below.
    FileHandle closing = std::move(*file);
    *file = FileHandle{};
    if (closing.replacing) {
        return closing.rep.methods->commit(closing.rep);
    }
    // What was read is what a later replace of the file must still find there.
    RememberContent(closing.key, ContentRead(closing.opened));
    return StatusFromErrno(closing.opened.fd.Close(), Io::Write);
}

} // namespace sim
