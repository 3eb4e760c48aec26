// SPDX-License-Identifier: MIT
// System information and the file calls of the simulated host.
#include "host/host.h"
#include "host/sim.h"

#include <array>
#include <cstring>
#include <fcntl.h>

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
    Fd fd;           // an existing file, locked
    Replacement rep; // a replace in progress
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

// A replace that has written nothing new yet is its old file, which its content equals.
int DescriptorOf(const FileHandle& file) {
    if (!file.replacing) {
        return file.fd.Get();
    }
    return file.rep.temp.Valid() ? file.rep.temp.Get() : file.rep.locked.Get();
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

std::uint32_t StatusFromStat(const struct stat& st, FILESTATUS3& info) {
    if (st.st_size > 0xFFFFFFFF) {
        return ERROR_GEN_FAILURE; // the host's sizes are 32 bits
    }
    info = FILESTATUS3{};
    PackTime(st.st_ctime, info.fdateCreation, info.ftimeCreation);
    PackTime(st.st_atime, info.fdateLastAccess, info.ftimeLastAccess);
    PackTime(st.st_mtime, info.fdateLastWrite, info.ftimeLastWrite);
    info.cbFile = static_cast<std::uint32_t>(st.st_size);
    std::uint64_t allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
    info.cbFileAlloc = allocated > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(allocated);
    info.attrFile = (st.st_mode & S_IWUSR) ? FILE_NORMAL : FILE_READONLY;
    return NO_ERROR;
}

} // namespace

std::uint32_t QuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                           std::uint32_t cbBuf) {
    if (iStart != QSV_BOOT_DRIVE || iLast != QSV_BOOT_DRIVE || pBuf == nullptr ||
        cbBuf < sizeof(std::uint32_t)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::uint32_t drive = static_cast<std::uint32_t>(BootDriveLetter() - 'A' + 1);
    std::memcpy(pBuf, &drive, sizeof drive);
    return NO_ERROR;
}

std::uint32_t FindFirst(const char* pszFileSpec, std::uint32_t* phdir, void* pfindbuf,
                        std::uint32_t cbBuf, std::uint32_t* pcFileNames,
                        std::uint32_t ulInfoLevel) {
    if (pszFileSpec == nullptr || phdir == nullptr || pfindbuf == nullptr ||
        pcFileNames == nullptr || *pcFileNames == 0 || ulInfoLevel != FIL_STANDARD) {
        return ERROR_INVALID_PARAMETER;
    }
    HostPath path;
    std::uint32_t rc = ResolvePath(pszFileSpec, path);
    if (rc != NO_ERROR) {
        return rc;
    }
    if (!path.exists || !S_ISREG(path.st.st_mode)) {
        return ERROR_NO_MORE_FILES;
    }
    // oNextEntryOffset, the FILESTATUS3 fields, the name's length, the name and its NUL.
    constexpr std::uint32_t kHead = 4 + sizeof(FILESTATUS3);
    const std::uint32_t length = static_cast<std::uint32_t>(path.name.size());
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

std::uint32_t SetHardErrors(std::uint32_t error) {
    hardErrors = error;
    return NO_ERROR;
}

std::uint32_t OpenFile(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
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
    FileHandle& file = files[slot];
    HostPath path;
    std::uint32_t rc = ResolvePath(pszFileName, path);
    if (rc == NO_ERROR && path.name.empty()) {
        rc = ERROR_ACCESS_DENIED; // the drive's root is a directory
    }
    Fd locked;
    if (rc == NO_ERROR && (path.exists || !replacing)) {
        rc = OpenLocked(path, Wait::None, locked);
        if (rc == ERROR_FILE_NOT_FOUND && replacing) {
            rc = NO_ERROR; // gone meanwhile: this becomes a create
        }
    }
    // A replace never overwrites what this process did not see: the file it opened last by
    // this name must still be there, unchanged.
    if (rc == NO_ERROR && replacing && !StillRememberedFile(path)) {
        rc = ERROR_SHARING_VIOLATION;
    }
    if (rc == NO_ERROR && replacing) {
        *pulAction = locked.Valid() ? FILE_TRUNCATED : FILE_CREATED;
        rc = BeginReplace(path, std::move(locked), Wait::None, cbFile, file.rep);
    } else if (rc == NO_ERROR) {
        RememberFile(path.key, path.st);
        file.fd = std::move(locked);
        *pulAction = FILE_EXISTED;
    } else if (rc == ERROR_FILE_NOT_FOUND) {
        rc = ERROR_OPEN_FAILED;
    }
    if (rc == NO_ERROR) {
        file.used = true;
        file.replacing = replacing;
        *phf = static_cast<std::uint32_t>(slot + 1);
    }
    return rc;
}

std::uint32_t QueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                            std::uint32_t cbInfoBuf) {
    const FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (ulInfoLevel != FIL_STANDARD || pInfoBuf == nullptr || cbInfoBuf < sizeof(FILESTATUS3)) {
        return ERROR_INVALID_PARAMETER;
    }
    struct stat st {};
    int err = SysStat(DescriptorOf(*file), st);
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    FILESTATUS3 info{};
    std::uint32_t rc = StatusFromStat(st, info);
    if (rc == NO_ERROR) {
        std::memcpy(pInfoBuf, &info, sizeof info);
    }
    return rc;
}

std::uint32_t ReadFile(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                       std::uint32_t* pcbActual) {
    const FileHandle* file = FileOf(hf);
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
    int err = SysReadAll(file->fd.Get(), pBuffer, cbRead, *pcbActual);
    return StatusFromErrno(err, Io::Read);
}

std::uint32_t WriteFile(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                        std::uint32_t* pcbActual) {
    FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (pcbActual == nullptr || (pBuffer == nullptr && cbWrite != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    *pcbActual = 0;
    std::uint32_t rc =
        file->replacing ? WriteReplacement(file->rep, pBuffer, cbWrite)
                        : StatusFromErrno(SysWriteAll(file->fd.Get(), pBuffer, cbWrite), Io::Write);
    if (rc == NO_ERROR) {
        *pcbActual = cbWrite;
    }
    return rc;
}

std::uint32_t CloseFile(std::uint32_t hf) {
    FileHandle* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    std::uint32_t rc =
        file->replacing ? CommitReplace(file->rep) : StatusFromErrno(file->fd.Close(), Io::Write);
    *file = FileHandle{};
    return rc;
}

} // namespace sim
