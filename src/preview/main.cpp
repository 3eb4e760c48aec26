// SPDX-License-Identifier: MIT
// xjmaint-preview: what a run of xjmaint would change on a host root, without changing it.
// It runs xjmaint's own routines on the simulated host in its preview mode, which reads the
// host root as a run does and keeps what a run would write instead of writing it.
#include "config/config.h"
#include "driver/driver.h"
#include "host/host.h"
#include "host/preview.h"
#include "install/install.h"
#include "preview/diff.h"
#include "preview/escape.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <new>
#include <string>
#include <string_view>

namespace {

// As diff(1) has them, and one more: a run that would fail is never "nothing to change".
constexpr int EXIT_SAME = 0;
constexpr int EXIT_CHANGES = 1;
constexpr int EXIT_TROUBLE = 2;
constexpr int EXIT_RUN_FAILS = 3;
constexpr int EXIT_DRIVE_UNREADABLE = 4;

constexpr char USAGE[] =
    "Usage: xjmaint-preview [OPTION] [--] [HOSTROOT]\n"
    "Shows what a run of xjmaint would change on the host root HOSTROOT (default: the\n"
    "current directory), without changing anything: what the installation check finds, the\n"
    "exit status a run would give, and a unified diff of classes.ini and CONFIG.SYS as a run\n"
    "would leave them.\n"
    "\n"
    "      --patch    write only the diffs, every byte as a run would write it, for\n"
    "                 patch(1): 'xjmaint-preview --patch HOSTROOT | patch -d HOSTROOT -p0';\n"
    "                 refused when standard output is a terminal, or when a file to\n"
    "                 change lies inside an image file\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  a run would change nothing\n"
    "  1  a run would change classes.ini, CONFIG.SYS or both\n"
    "  2  trouble: a mistake on the command line, a host root that cannot be entered,\n"
    "     a report that cannot be written, memory that ran out\n"
    "  3  a run would fail (exit 29 or 30), whether or not it would change something\n"
    "  4  a drive that the host names could not be read: a run would report 'not\n"
    "     installed' and change nothing\n";

std::string out;
// A drive that the report needed is named in drives/ but could not be read.
bool unreadableDrive = false;
// The drives that the report looked at, in the order it did, each once.
std::string drivesLooked;

void Line(const char* label, const std::string& text) {
    char head[32];
    std::snprintf(head, sizeof head, "%-18s", label);
    out.append(head).append(text).append("\n");
}

// Where a host path lies on the host root, as "  (drives/C/...)".
std::string OnRoot(const std::string& hostPath) {
    std::string place = preview::PathOnRoot(hostPath.c_str());
    return place.empty() ? std::string() : "  (" + preview::Escaped(place) + ")";
}

// Who holds the file of that name, as another program seen in the system's table of locks.
std::string Holder(std::string_view name) {
    for (const preview::LockSighting& lock : preview::LocksSeen()) {
        const std::string_view path = lock.path;
        if (lock.held && path.size() >= name.size() &&
            path.substr(path.size() - name.size()) == name) {
            return " (process " + std::to_string(lock.pid) + ")";
        }
    }
    return "";
}

// Who holds an image, in words that follow "held by" or "in use by".
std::string ImageHolder(const preview::ImageHold& hold) {
    switch (hold.kind) {
    case preview::HoldKind::Flock:
        return "another program (process " + std::to_string(hold.pid) + ")";
    case preview::HoldKind::RangeLock:
        if (hold.pid != 0) {
            return "another program, by a lock on a range of it (process " +
                   std::to_string(hold.pid) + ")";
        }
        return "another program, by a lock of an open file, which names no process: an emulator "
               "running a virtual machine on it takes such locks";
    case preview::HoldKind::LoopDevice:
        return "the loop device " + preview::Escaped(hold.device) +
               ", which a mount or a virtual machine may be using";
    }
    return "another program";
}

// Why a load of CONFIG.SYS fails, in words.
std::string LoadFailure(std::uint32_t status, char bootDrive) {
    switch (status) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_OPEN_FAILED:
        return "CONFIG.SYS is missing";
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        return "the boot drive is missing";
    case ERROR_ACCESS_DENIED:
        return "CONFIG.SYS is read-only, not a regular file, or not writable for you";
    case ERROR_SHARING_VIOLATION:
        if (const preview::ImageHoldSeen seen = preview::HoldOnDrive(bootDrive); seen.held) {
            return "the image " + preview::Escaped(seen.image) + ", which holds CONFIG.SYS, is " +
                   (seen.hold.kind == preview::HoldKind::LoopDevice ? "in use by " : "held by ") +
                   ImageHolder(seen.hold);
        }
        return "CONFIG.SYS is held open by another program" + Holder("CONFIG.SYS");
    case ERROR_INVALID_DATA:
        return "CONFIG.SYS holds a NUL byte";
    case ERROR_WRITE_PROTECT:
        return "the boot drive is read-only";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "CONFIG.SYS is too large for memory";
    case ERROR_READ_FAULT:
        if (preview::ChainDamaged("CONFIG.SYS")) {
            return "the image is damaged: the chain of clusters of CONFIG.SYS loops, leaves the "
                   "volume, or ends before the file does (check the volume with fsck.fat)";
        }
        return "CONFIG.SYS cannot be read (a read error)";
    default:
        return "CONFIG.SYS cannot be read (host error " + std::to_string(status) + ")";
    }
}

// Why a store of the file would be refused before it writes, in words; empty when it would
// not be.
std::string Refused(preview::Refusal why, const std::string& file, const std::string& place) {
    switch (why) {
    case preview::Refusal::None:
        return "";
    case preview::Refusal::DirectoryNotWritable:
        return place + " is not writable for you, or is on a read-only mount";
    case preview::Refusal::DirectoryAppendOnly:
        return place + " is append-only or immutable, so nothing made there could go again";
    case preview::Refusal::MountPoint:
        return file + " is a mount point, which a new file cannot be renamed over";
    case preview::Refusal::Changed:
        return file + " changed while it was read";
    case preview::Refusal::CreatedMeanwhile:
        return file + " was made by another program meanwhile";
    case preview::Refusal::OwnerNotKept:
        return file + " belongs to another user, to whom a run that is not root cannot give "
                      "its new file";
    case preview::Refusal::GroupNotKept:
        return file + "'s group is one you are not in, so its new file could not keep it";
    case preview::Refusal::AttributeNotKept:
        return file + " has an extended attribute that only a privileged user may set, so "
                      "its new file could not keep it";
    case preview::Refusal::VolumeFull:
        return "the image's volume has too little free space for the new " + file;
    }
    return "";
}

// Why a store of CONFIG.SYS fails, in words.
std::string StoreFailure() {
    const std::string why =
        Refused(preview::RefusalOf("CONFIG.SYS"), "CONFIG.SYS", "the boot drive's root directory");
    return why.empty() ? "the edited CONFIG.SYS could not be written back" : why;
}

// Why the class registry cannot be changed, in words.
std::string RegistryFailure(std::uint32_t status) {
    const std::string refused =
        Refused(preview::RefusalOf("classes.ini"), "classes.ini", "the host root");
    if (!refused.empty()) {
        return refused;
    }
    switch (status) {
    case ERROR_ACCESS_DENIED:
        return "classes.ini is read-only, not a regular file, or not readable and writable for "
               "you";
    case ERROR_SHARING_VIOLATION:
        return "another program holds classes.ini or the host root" + Holder("classes.ini") +
               Holder(".");
    case ERROR_WRITE_PROTECT:
        return "the host root is on a read-only mount";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "classes.ini is too large for memory";
    default:
        return "classes.ini cannot be read (host error " + std::to_string(status) + ")";
    }
}

// Why a drive whose name is in drives/ cannot be read, in words.
std::string Unreadable(const preview::DriveTrouble& why) {
    const std::string part = "partition " + std::to_string(why.partition);
    const std::string container = std::string("a ") + why.format + " disk";
    const std::string detail = preview::Escaped(why.detail);
    const std::string named = "'" + detail + "'";
    switch (why.fault) {
    case preview::DriveFault::None:
        return "";
    case preview::DriveFault::NotFat:
        return why.partition > 0 || why.partition < 0
                   ? part + " holds no FAT volume"
                   : "neither a FAT volume nor a disk with an MBR partition table";
    case preview::DriveFault::Compressed:
        return std::string("a file compressed with ") + why.format +
               ": uncompress it to serve the image it holds";
    case preview::DriveFault::Container:
        return std::string("a ") + why.format +
               " disk image, not a raw one: convert it to a raw image to serve it";
    case preview::DriveFault::Gpt:
        return "a GPT disk: only FAT volumes and disks with an MBR partition table are served";
    case preview::DriveFault::Truncated:
        return "the file ends before the volume it holds does: a truncated copy";
    case preview::DriveFault::Dirty:
        return "the volume was not cleanly unmounted: check it (fsck.fat) first";
    case preview::DriveFault::BadBootSector:
        return "its boot sector describes no possible FAT volume";
    case preview::DriveFault::NoFatPartition:
        return "the disk has no primary partition of a FAT type";
    case preview::DriveFault::HiddenNotNamed:
        return "its FAT partitions are hidden, and only one that host.ini's [Partitions] names "
               "is served";
    case preview::DriveFault::NoSuchPartition:
        return "the disk has no " + part + ", which host.ini's [Partitions] names (" + detail + ")";
    case preview::DriveFault::NotFatPartition:
        return part + ", which host.ini's [Partitions] names (" + detail +
               "), is not of a FAT type";
    case preview::DriveFault::PartitionValue:
        return "host.ini's [Partitions] value for it names no partition (" + detail +
               "): give a number from 1";
    case preview::DriveFault::PartitionsOverlap:
        return "its partition table's entries overlap or leave the disk";
    case preview::DriveFault::LogicalChain:
        return "its chain of logical partitions loops, overlaps or leaves its extended partition";
    case preview::DriveFault::SectorSizeUnknown:
        return "its sector size cannot be told: 512 and 4096 bytes both find a volume";
    case preview::DriveFault::VolumeLargerThanPartition:
        return "the volume is larger than its partition";
    case preview::DriveFault::CopiesDiffer:
        return "the copies of its file allocation table differ";
    case preview::DriveFault::NamedFileName:
        return container + " that names another file, " + named +
               ", with a directory part: only a file beside it, named without one, is followed";
    case preview::DriveFault::NamedFileNotBeside:
        return container + " that names other files, but where its own file lies cannot be told";
    case preview::DriveFault::NamedFileMissing:
        return container + " that names " + named + ", which is not there beside it";
    case preview::DriveFault::NamedFileNotRegular:
        return container + " that names " + named + ", which is not a regular file";
    case preview::DriveFault::NamedFileLoop:
        return container + " whose chain of files comes back to " + named + ", which it passed";
    case preview::DriveFault::NamedFileFormat:
        return container + " that names " + named + ", which is not of the format it says";
    case preview::DriveFault::ChainTooLong:
        return container + " whose chain of backing files is too long to serve";
    case preview::DriveFault::ParentByIdentity:
        return container + " that is a differencing disk, whose parent it names only by its "
                           "identity: nothing here can find that";
    case preview::DriveFault::ParentNotFollowed:
        return container + " that is a differencing disk, whose parent the block engine would "
                           "not follow: merge it into its parent to serve it";
    case preview::DriveFault::Encrypted:
        return container + " whose content is encrypted";
    case preview::DriveFault::ExternalData:
        return container + " whose data lies in an external file, which is not followed";
    case preview::DriveFault::MarkedCorrupt:
        return container + " that is marked corrupt: check it with qemu-img check";
    case preview::DriveFault::UnknownFeature:
        return container + " that uses what is not known here (" + detail + ")";
    case preview::DriveFault::VmdkKind:
        return "a VMDK disk of a kind that is not served (" + detail + ")";
    case preview::DriveFault::EngineNotBuilt:
        return container + ", and this build has no block engine to serve it: it was built "
                           "without libnbd (Debian: libnbd-dev)";
    case preview::DriveFault::EngineLibraryMissing:
        return container + ", served by the block engine through libnbd, which is not "
                           "installed (Debian: libnbd0)";
    case preview::DriveFault::EngineProgramMissing:
        return container + ", served by the block engine " + detail +
               ", which is not installed (Debian: qemu-utils)";
    case preview::DriveFault::EngineRefused:
        return container + " that the block engine could not serve: " + detail;
    case preview::DriveFault::DanglingLink:
        return "a link to nothing";
    case preview::DriveFault::NotRegular:
        return "neither a directory nor a regular file (a device, a pipe?)";
    case preview::DriveFault::Permission:
        return "not readable for you";
    case preview::DriveFault::HostError:
        break;
    }
    return "host error " + std::to_string(why.status);
}

// What drives/ holds for the letter, noted for the report's list of drives.
preview::DriveLook Look(char letter) {
    const preview::DriveLook look = preview::LookAtDrive(letter);
    if (look.named && drivesLooked.find(letter) == std::string::npos) {
        drivesLooked += letter;
    }
    return look;
}

std::string Hex(unsigned n) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", n);
    return text;
}

std::string PartitionWords(const preview::PartitionFacts& p, std::uint32_t sectorSize) {
    return "partition " + std::to_string(p.number) + " (type " + Hex(p.type) + ", " +
           std::to_string(p.sectors) + " sectors of " + std::to_string(sectorSize) +
           " bytes from sector " + std::to_string(p.firstSector) + ")";
}

// What a drive is served from, in words: the directory, or the image file, its partition and
// its volume, as far as the host found them.
std::string SourceWords(const preview::DriveLook& look) {
    const preview::DriveSource& s = look.source;
    std::string words = preview::Escaped(s.place);
    if (!look.link.empty()) {
        words += " -> " + preview::Escaped(look.link);
    }
    switch (s.kind) {
    case preview::DriveKind::Unknown:
        return words;
    case preview::DriveKind::Directory:
        return words + ": a directory";
    case preview::DriveKind::Image:
        break;
    }
    words += ": an image file";
    if (*s.format != '\0') {
        words += std::string(" in the ") + s.format + " format" +
                 (s.engine      ? ", served by the block engine"
                  : s.rawInside ? ", read as the raw disk it holds"
                                : "");
        for (std::size_t i = 0; i < s.backing.size(); ++i) {
            words +=
                (i == 0 ? " over the backing file " : ", then ") + preview::Escaped(s.backing[i]);
        }
    }
    const bool disk = s.diskSectorSize != 0;
    if (disk && s.partition.number != 0) {
        words += ", " + PartitionWords(s.partition, s.diskSectorSize) + " of its disk";
    } else if (disk) {
        words += " of a disk";
    }
    if (s.fatBits != 0) {
        words += std::string(disk ? ", a " : ", a whole ") + "FAT" + std::to_string(s.fatBits) +
                 " volume with clusters of " + std::to_string(s.clusterSize) + " bytes, " +
                 (s.dirty ? "dirty" : "clean");
    }
    for (std::size_t i = 0; i < s.hiddenPassedOver.size(); ++i) {
        words += (i == 0 ? "; passed over as hidden: " : ", ") +
                 PartitionWords(s.hiddenPassedOver[i], s.diskSectorSize);
    }
    return words;
}

// How a drive that a report names is found: "" when it is served; else what is wrong, as
// ", but ...". Notes a drive that cannot be read.
std::string DriveWords(char letter) {
    const preview::DriveLook look = Look(letter);
    const std::string place = "drives/" + preview::Escaped(std::string(1, letter));
    if (!look.named) {
        return ", but there is no " + place;
    }
    if (look.trouble.fault == preview::DriveFault::None) {
        return "";
    }
    unreadableDrive = true;
    return ", but " + place + " cannot be read: " + Unreadable(look.trouble);
}

// Why host.ini cannot be read, in words.
std::string HostIniFailure(std::uint32_t status) {
    switch (status) {
    case ERROR_ACCESS_DENIED:
        return "it is not a regular file, or not readable for you";
    case ERROR_READ_FAULT:
        return "a read error";
    default:
        return "host error " + std::to_string(status);
    }
}

// What is wrong with the host root itself, in lines of the report; false when no drive is
// the boot drive, and a run touches nothing.
bool ReportHost(const preview::HostFacts& facts) {
    if (!facts.drives) {
        Line("Host root", "no drives/ directory here: not a host root (the wrong directory?)");
    }
    if (facts.hostIniError != NO_ERROR) {
        Line("Boot drive", "none: host.ini cannot be read (" + HostIniFailure(facts.hostIniError) +
                               "), so no drive is the boot drive on a guess");
        return false;
    }
    const std::string boot = preview::Escaped(std::string(1, facts.bootDrive) + ":");
    const std::string named = facts.hostIni ? "  (host.ini)" : "";
    Line("Boot drive", boot + named + (facts.drives ? DriveWords(facts.bootDrive) : ""));
    return true;
}

// Reports what the installation check finds, with the same routines as a run; returns
// whether a run would act.
bool ReportInstallation(unsigned char bootDrive) {
    const std::string boot = std::string(1, static_cast<char>(bootDrive)) + ":";
    const std::string profile = boot + "\\ZORLVL.INI";
    const bool bootReadable = !unreadableDrive;
    if (!bootReadable) {
        Line("Level profile", preview::Escaped(profile) + "  not read: its drive cannot be read");
    } else if (!FileExists(profile.c_str())) {
        Line("Level profile", preview::Escaped(profile) + OnRoot(profile) + "  missing");
    } else {
        Line("Level profile", preview::Escaped(profile) + OnRoot(profile));
        std::uint16_t release = 0;
        QueryLevelInt(LEVEL_APP, "RELEASE", &release, bootDrive);
        Line("  RELEASE",
             std::to_string(release) + (release == 0 ? "  (none: not installed)" : ""));
        char path[LEVEL_VALUE_SIZE] = "";
        std::uint32_t hini = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), profile.c_str());
        PrfQueryProfileString(hini, LEVEL_APP, "PATH", "", path, sizeof path);
        PrfCloseProfile(hini);
        const std::string drive = preview::Escaped(std::string(1, path[0]));
        Line("  PATH", path[0] == '\0' ? "(none: no product drive)"
                                       : preview::Escaped(path) + "  (product drive " + drive +
                                             ":" + DriveWords(path[0]) + ")");
        char components[LEVEL_VALUE_SIZE] = "";
        QueryLevelString(LEVEL_APP, "COMPONENTS", components, bootDrive);
        Line("  COMPONENTS",
             preview::Escaped(components) + (std::strstr(components, GUI_TAG) != nullptr
                                                 ? "  ([GUI] present)"
                                                 : "  ([GUI] missing)"));
    }
    char productDriveSpec[] = "X:";
    std::int32_t guiInstalled = 0;
    QueryInstallation(bootDrive, productDriveSpec, &guiInstalled);
    const std::string module = productDriveSpec[0] != '\0'
                                   ? std::string(productDriveSpec) + "\\" + MODULE_TAIL
                                   : std::string(MODULE_TAIL);
    // Without a drive of its own, the module's path is the boot drive's.
    const char moduleDrive =
        productDriveSpec[0] != '\0' ? productDriveSpec[0] : static_cast<char>(bootDrive);
    const bool moduleReadable = Look(moduleDrive).trouble.fault == preview::DriveFault::None;
    Line("Module file",
         preview::Escaped(module) + (!moduleReadable ? "  not read: its drive cannot be read"
                                     : FileExists(module.c_str()) ? OnRoot(module) + "  found"
                                                                  : OnRoot(module) + "  missing"));
    return guiInstalled != 0;
}

// Writes to standard output; false, having said why, when it cannot.
bool Write(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) {
        return true;
    }
    std::fprintf(stderr, "xjmaint-preview: write error: %s\n", std::strerror(errno));
    return false;
}

bool Flush() {
    if (std::fflush(stdout) == 0) {
        return true;
    }
    std::fprintf(stderr, "xjmaint-preview: write error: %s\n", std::strerror(errno));
    return false;
}

// A mistake on the command line: one line that names it, then the usage hint.
void Mistake(const std::string& what) {
    std::fprintf(stderr,
                 "xjmaint-preview: %s\n"
                 "Try 'xjmaint-preview --help' for more information.\n",
                 what.c_str());
}

enum class Request { Preview, Help, Version, Mistake };

// Reads the options and the one operand, the host root.
Request ReadArguments(int argc, char** argv, const char*& root, bool& patch) {
    static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                      {"patch", no_argument, nullptr, 'P'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    opterr = 0; // the messages are ours
    for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
        if (c == 'P') {
            patch = true;
            continue;
        }
        if (c == 'h') {
            return Request::Help;
        }
        if (c == 'V') {
            return Request::Version;
        }
        // optopt is 0 for an unknown long option, the option's own letter for a known one
        // given an argument, and the letter for an unknown short one.
        const std::string_view arg = argv[optind - 1];
        if (optopt == 0) {
            Mistake("unknown option '" + preview::Escaped(arg) + "'");
        } else if (arg.substr(0, 2) == "--") {
            Mistake("option '" + preview::Escaped(arg.substr(0, arg.find('='))) +
                    "' takes no argument");
        } else {
            Mistake("unknown option '-" +
                    preview::Escaped(std::string(1, static_cast<char>(optopt))) + "'");
        }
        return Request::Mistake;
    }
    if (argc - optind > 1) {
        Mistake("extra operand '" + preview::Escaped(argv[optind + 1]) + "'");
        return Request::Mistake;
    }
    root = optind < argc ? argv[optind] : ".";
    if (root[0] == '\0') {
        // Else the message would be the system's, about a name that is not there to show.
        Mistake("the host root is an empty name: name a directory, '.' for the current one");
        return Request::Mistake;
    }
    return Request::Preview;
}

constexpr char VERSION[] = "xjmaint-preview (xjmaint) " XJMAINT_VERSION "\n" XJMAINT_COPYRIGHT "\n"
                           "License MIT: <https://opensource.org/licenses/MIT>\n"
                           "This is free software: you are free to change and redistribute it.\n"
                           "There is NO WARRANTY, to the extent permitted by law.\n";

int Preview(int argc, char** argv) {
    // First: the command line's mistakes show the arguments, escaped for this terminal.
    preview::ShowUtf8(preview::TakesUtf8());
    const char* root = ".";
    bool patch = false;
    const Request request = ReadArguments(argc, argv, root, patch);
    if (request == Request::Mistake) {
        return EXIT_TROUBLE;
    }
    // Before any host call: the host would open /dev/null onto a closed standard output, and
    // the report would vanish there.
    const preview::Output output = preview::StandardOutput();
    if (output == preview::Output::Closed) {
        std::fputs("xjmaint-preview: standard output is closed\n", stderr);
        return EXIT_TROUBLE;
    }
    switch (request) {
    case Request::Help:
        return Write(USAGE) && Flush() ? EXIT_SAME : EXIT_TROUBLE;
    case Request::Version:
        return Write(VERSION) && Flush() ? EXIT_SAME : EXIT_TROUBLE;
    case Request::Mistake:
        return EXIT_TROUBLE;
    case Request::Preview:
        break;
    }
    if (patch && output == preview::Output::Terminal) {
        std::fputs("xjmaint-preview: --patch writes the host's bytes unescaped, which a terminal "
                   "could take for its controls: send it to a pipe or a file\n",
                   stderr);
        return EXIT_TROUBLE;
    }
    std::string reason;
    if (!preview::Enter(root, reason)) {
        Mistake(preview::Escaped(root) + ": " + reason);
        return EXIT_TROUBLE;
    }
    const preview::DiffStyle style{output == preview::Output::Terminal && preview::ColourAllowed(),
                                   patch};

    out = "What a run of xjmaint would do in " + preview::Escaped(preview::RootPath()) + "\n\n";
    const bool hasBootDrive = ReportHost(preview::LookAtHost());
    const unsigned char bootDrive = QueryBootDrive();
    const bool installed = hasBootDrive && ReportInstallation(bootDrive);
    for (const char letter : drivesLooked) {
        Line(("Drive " + preview::Escaped(std::string(1, letter)) + ":").c_str(),
             SourceWords(preview::LookAtDrive(letter)));
    }
    const int status = hasBootDrive ? RunMaintenance() : 0;
    DosError(FERR_ENABLEHARDERR); // the registry's changes are kept by now
    const std::uint32_t registry = preview::RegistryFailure();
    if (!installed) {
        Line("Installed", unreadableDrive
                              ? "no, as far as a run can tell: a drive it needs cannot be read, "
                                "and it changes nothing"
                              : "no: a run changes nothing");
    } else if (registry == NO_ERROR) {
        Line("Installed", "yes: a run re-registers the classes and updates CONFIG.SYS");
    } else {
        Line("Installed", "yes, but a run leaves the classes as they are: " +
                              RegistryFailure(registry) + "; that alone still exits 0");
    }
    std::string why;
    if (status == ERROR_READ_FAULT) {
        const std::string config = std::string(1, static_cast<char>(bootDrive)) + ":\\CONFIG.SYS";
        char* text = nullptr;
        why = ": " + LoadFailure(LoadTextFile(config.c_str(), &text), static_cast<char>(bootDrive));
        std::free(text);
    } else if (status == ERROR_WRITE_FAULT) {
        why = ": " + StoreFailure();
    }
    // A hold that cannot be seen makes every status but a failure's a guess.
    bool unseen = false;
    for (const preview::LockSighting& lock : preview::LocksSeen()) {
        unseen = unseen || !lock.held;
    }
    Line("A run would exit",
         std::to_string(status) + why +
             (unseen && status == 0 ? ", unless another program holds a file" : ""));
    for (const preview::LockSighting& lock : preview::LocksSeen()) {
        if (!lock.held) {
            Line("Locks", "whether another program holds " + preview::Escaped(lock.path) +
                              " cannot be told here (" +
                              (lock.partial ? "the table of locks shows only the processes of "
                                              "this PID namespace"
                                            : "no table of locks to read") +
                              ")");
        }
    }
    // What the preview itself ran short of may have shown as anything: a missing file, a
    // file too large, a store that fails. None of it is a finding.
    if (const std::uint32_t shortage = preview::OwnShortage(); shortage != NO_ERROR) {
        std::fprintf(stderr, "xjmaint-preview: %s: what a run would do cannot be told\n",
                     shortage == ERROR_NOT_ENOUGH_MEMORY ? "out of memory" : "too many open files");
        return EXIT_TROUBLE;
    }

    int changed = 0;
    for (const preview::WouldWrite& file : preview::Writes()) {
        changed += file.before != file.after || !file.existed;
    }
    Line("Changes",
         changed == 0 ? "none" : std::to_string(changed) + (changed == 1 ? " file" : " files"));
    // A file in an image has its room foreseen; what only writing tells is named for each kind.
    std::string onDisk;
    std::string inImage;
    for (const preview::WouldWrite& file : preview::Writes()) {
        if (file.before != file.after || !file.existed) {
            std::string& names = file.inImage ? inImage : onDisk;
            names += (names.empty() ? "" : ", ") + preview::Escaped(file.path);
        }
    }
    if (!onDisk.empty()) {
        Line("Not foreseen", "for " + onDisk +
                                 ": a full disk, a file size limit, an ACL or "
                                 "attribute that the file system refuses: only "
                                 "writing tells");
    }
    if (!inImage.empty()) {
        Line("Not foreseen", "for " + inImage +
                                 ": a write error in the image file, or a host "
                                 "disk too full for a sparse image to grow: only "
                                 "writing tells");
    }
    // patch(1) edits files, not the inside of an image: a diff of a path in one could never
    // apply, and would only mislead.
    for (const preview::WouldWrite& file : preview::Writes()) {
        if (patch && file.inImage && (file.before != file.after || !file.existed)) {
            std::fprintf(stderr,
                         "xjmaint-preview: --patch: %s: patch(1) edits files, not what an image "
                         "file holds: run xjmaint to make the change, or see it without "
                         "--patch\n",
                         preview::Escaped(file.path).c_str());
            return EXIT_TROUBLE;
        }
    }
    // A patch is the diffs alone, which patch(1) would otherwise pass over as its leading text.
    if (!patch && !Write(out)) {
        return EXIT_TROUBLE;
    }
    // One diff at a time: the report never holds more than one.
    for (const preview::WouldWrite& file : preview::Writes()) {
        if (file.before == file.after && file.existed) {
            continue;
        }
        // Behind the report, a blank line; not = "\n": GCC 12 takes that for an overlapping copy
        // at -O3.
        out.assign(patch ? 0 : 1, '\n');
        // patch(1) takes the file's name from the header lines: the same name on both.
        if (!preview::UnifiedDiff(file.before, file.after, file.existed ? file.path : "/dev/null",
                                  patch ? file.path : file.path + " (after a run)", style, out)) {
            std::fprintf(stderr, "xjmaint-preview: out of memory for the diff of %s\n",
                         preview::Escaped(file.path).c_str());
            return EXIT_TROUBLE;
        }
        if (!Write(out)) {
            return EXIT_TROUBLE;
        }
    }
    if (!Flush()) {
        return EXIT_TROUBLE;
    }
    if (status == ERROR_READ_FAULT || status == ERROR_WRITE_FAULT) {
        return EXIT_RUN_FAILS;
    }
    if (unreadableDrive) {
        return EXIT_DRIVE_UNREADABLE;
    }
    return changed == 0 ? EXIT_SAME : EXIT_CHANGES;
}

} // namespace

int main(int argc, char** argv) {
    // Memory that runs out outside the host's calls and the diff ends the preview with a
    // message, not an abort.
    try {
        return Preview(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("xjmaint-preview: out of memory\n", stderr);
        return EXIT_TROUBLE;
    }
}
