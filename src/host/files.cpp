// System information and the file calls of the simulated host.
#include "host/host.h"
#include "host/sim.h"

#include <array>
#include <cstring>
#include <ctime>
#include <fcntl.h>

using namespace sim;

namespace {

constexpr std::size_t kMaxHandles = 16;
constexpr std::uint32_t kOpenExisting = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr std::uint32_t kReplaceOrCreate =
    OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
// Read-write, deny read-write; bit 3 has no name and no effect here.
constexpr std::uint32_t kModeBit3 = 0x0008;
constexpr std::uint32_t kOpenMode = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYREADWRITE;

struct OpenFile {
    bool used = false;
    bool replacing = false;
    Fd fd;           // an existing file, locked
    Replacement rep; // a replace in progress
};
std::array<OpenFile, kMaxHandles> files;

std::uint32_t hardErrors = FERR_ENABLEHARDERR;
std::uint32_t nextSearchHandle = 2;

OpenFile* FileOf(std::uint32_t hf) {
    if (hf == 0 || hf > kMaxHandles || !files[hf - 1].used) {
        return nullptr;
    }
    return &files[hf - 1];
}

int DescriptorOf(const OpenFile& file) {
    return file.replacing ? file.rep.temp.Get() : file.fd.Get();
}

// The host's packed date (years since 1980, month, day) and time (hours, minutes, two-second
// units), in local time.
void PackTime(std::time_t when, std::uint16_t& date, std::uint16_t& time) {
    std::tm t{};
    date = 0;
    time = 0;
    if (::localtime_r(&when, &t) == nullptr || t.tm_year < 80 || t.tm_year > 80 + 127) {
        return;
    }
    date = static_cast<std::uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    time = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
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

std::uint32_t DosQuerySysInfo(std::uint32_t iStart, std::uint32_t iLast, void* pBuf,
                              std::uint32_t cbBuf) {
    EndRegistrySession();
    if (iStart != QSV_BOOT_DRIVE || iLast != QSV_BOOT_DRIVE || pBuf == nullptr ||
        cbBuf < sizeof(std::uint32_t)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::uint32_t drive = static_cast<std::uint32_t>(BootDriveLetter() - 'A' + 1);
    std::memcpy(pBuf, &drive, sizeof drive);
    return NO_ERROR;
}

std::uint32_t DosFindFirst(const char* pszFileSpec, std::uint32_t* phdir,
                           std::uint32_t /*flAttribute*/, void* pfindbuf, std::uint32_t cbBuf,
                           std::uint32_t* pcFileNames, std::uint32_t ulInfoLevel) {
    EndRegistrySession();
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

std::uint32_t DosError(std::uint32_t error) {
    EndRegistrySession();
    hardErrors = error;
    return NO_ERROR;
}

std::uint32_t DosOpen(const char* pszFileName, std::uint32_t* phf, std::uint32_t* pulAction,
                      std::uint32_t cbFile, std::uint32_t ulAttribute, std::uint32_t fsOpenFlags,
                      std::uint32_t fsOpenMode, void* peaop2) {
    EndRegistrySession();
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
    OpenFile& file = files[slot];
    HostPath path;
    std::uint32_t rc = ResolvePath(pszFileName, path);
    if (rc == NO_ERROR && path.name.empty()) {
        rc = ERROR_ACCESS_DENIED; // the drive's root is a directory
    }
    if (rc == NO_ERROR && replacing) {
        const bool existed = path.exists;
        rc = BeginReplace(path, Fd(), false, cbFile, file.rep);
        *pulAction = existed ? FILE_TRUNCATED : FILE_CREATED;
    } else if (rc == NO_ERROR) {
        rc = OpenLocked(path, false, file.fd);
        if (rc == ERROR_FILE_NOT_FOUND) {
            rc = ERROR_OPEN_FAILED;
        }
        *pulAction = FILE_EXISTED;
    }
    if (rc == NO_ERROR) {
        file.used = true;
        file.replacing = replacing;
        *phf = static_cast<std::uint32_t>(slot + 1);
    }
    return rc;
}

std::uint32_t DosQueryFileInfo(std::uint32_t hf, std::uint32_t ulInfoLevel, void* pInfoBuf,
                               std::uint32_t cbInfoBuf) {
    EndRegistrySession();
    const OpenFile* file = FileOf(hf);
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

std::uint32_t DosRead(std::uint32_t hf, void* pBuffer, std::uint32_t cbRead,
                      std::uint32_t* pcbActual) {
    EndRegistrySession();
    const OpenFile* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    if (pcbActual == nullptr || (pBuffer == nullptr && cbRead != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    int err = SysReadAll(DescriptorOf(*file), pBuffer, cbRead, *pcbActual);
    return StatusFromErrno(err, Io::Read);
}

std::uint32_t DosWrite(std::uint32_t hf, const void* pBuffer, std::uint32_t cbWrite,
                       std::uint32_t* pcbActual) {
    EndRegistrySession();
    OpenFile* file = FileOf(hf);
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

std::uint32_t DosClose(std::uint32_t hf) {
    EndRegistrySession();
    OpenFile* file = FileOf(hf);
    if (file == nullptr) {
        return ERROR_INVALID_HANDLE;
    }
    std::uint32_t rc =
        file->replacing ? CommitReplace(file->rep) : StatusFromErrno(file->fd.Close(), Io::Write);
    *file = OpenFile{};
    return rc;
}
