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

constexpr char LEVEL_APP[] = "ZOR_XJ";
constexpr char MODULE_TAIL[] = "ZEDUDA\\NETLIB\\XJGMDL10.DLL";
// As diff(1) has them, and one more: a run that would fail is never "nothing to change".
constexpr int EXIT_SAME = 0;
constexpr int EXIT_CHANGES = 1;
constexpr int EXIT_TROUBLE = 2;
constexpr int EXIT_RUN_FAILS = 3;

constexpr char USAGE[] =
    "Usage: xjmaint-preview [OPTION] [--] [HOSTROOT]\n"
    "Shows what a run of xjmaint would change on the host root HOSTROOT (default: the\n"
    "current directory), without changing anything: what the installation check finds, the\n"
    "exit status a run would give, and a unified diff of classes.ini and CONFIG.SYS as a run\n"
    "would leave them.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  a run would change nothing\n"
    "  1  a run would change classes.ini, CONFIG.SYS or both\n"
    "  2  trouble: a mistake on the command line, a host root that cannot be entered,\n"
    "     a report that cannot be written, memory that ran out\n"
    "  3  a run would fail (exit 29 or 30), whether or not it would change something\n";

std::string out;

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

// Why a load of CONFIG.SYS fails, in words.
std::string LoadFailure(std::uint32_t status) {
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
        return "CONFIG.SYS is held open by another program";
    case ERROR_INVALID_DATA:
        return "CONFIG.SYS holds a NUL byte";
    case ERROR_WRITE_PROTECT:
        return "the boot drive is read-only";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "CONFIG.SYS is too large for memory";
    default:
        return "CONFIG.SYS cannot be read (host error " + std::to_string(status) + ")";
    }
}

// Reports what the installation check finds, with the same routines as a run; returns
// whether a run would act.
bool ReportInstallation(unsigned char bootDrive) {
    const std::string boot = std::string(1, static_cast<char>(bootDrive)) + ":";
    Line("Boot drive", preview::Escaped(boot));
    const std::string profile = boot + "\\ZORLVL.INI";
    if (!FileExists(profile.c_str())) {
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
        Line("  PATH", path[0] != '\0' ? preview::Escaped(path) + "  (product drive " +
                                             preview::Escaped(std::string(1, path[0]) + ":") + ")"
                                       : "(none: no product drive)");
        char components[LEVEL_VALUE_SIZE] = "";
        QueryLevelString(LEVEL_APP, "COMPONENTS", components, bootDrive);
        Line("  COMPONENTS",
             preview::Escaped(components) + (std::strstr(components, "[GUI]") != nullptr
                                                 ? "  ([GUI] present)"
                                                 : "  ([GUI] missing)"));
    }
    char productDriveSpec[] = "X:";
    std::int32_t guiInstalled = 0;
    QueryInstallation(bootDrive, productDriveSpec, &guiInstalled);
    const std::string module = productDriveSpec[0] != '\0'
                                   ? std::string(productDriveSpec) + "\\" + MODULE_TAIL
                                   : std::string(MODULE_TAIL);
    Line("Module file", preview::Escaped(module) + OnRoot(module) +
                            (FileExists(module.c_str()) ? "  found" : "  missing"));
    Line("Installed", guiInstalled != 0
                          ? "yes: a run re-registers the classes and updates CONFIG.SYS"
                          : "no: a run changes nothing");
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
Request ReadArguments(int argc, char** argv, const char*& root) {
    static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    opterr = 0; // the messages are ours
    for (int c; (c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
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
    return Request::Preview;
}

int Preview(int argc, char** argv) {
    const char* root = ".";
    const Request request = ReadArguments(argc, argv, root);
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
        return Write("xjmaint-preview " XJMAINT_VERSION "\n") && Flush() ? EXIT_SAME : EXIT_TROUBLE;
    case Request::Mistake:
        return EXIT_TROUBLE;
    case Request::Preview:
        break;
    }
    std::string reason;
    if (!preview::Enter(root, reason)) {
        Mistake(preview::Escaped(root) + ": " + reason);
        return EXIT_TROUBLE;
    }
    const preview::DiffStyle style{output == preview::Output::Terminal && preview::ColourAllowed()};

    out = "What a run of xjmaint would do in " + preview::Escaped(preview::RootPath()) + "\n\n";
    const unsigned char bootDrive = QueryBootDrive();
    ReportInstallation(bootDrive);
    const int status = RunMaintenance();
    DosError(FERR_ENABLEHARDERR); // the registry's changes are kept by now
    std::string why;
    if (status == ERROR_READ_FAULT) {
        const std::string config = std::string(1, static_cast<char>(bootDrive)) + ":\\CONFIG.SYS";
        char* text = nullptr;
        why = ": " + LoadFailure(LoadTextFile(config.c_str(), &text));
        std::free(text);
    } else if (status == ERROR_WRITE_FAULT) {
        why = ": the edited CONFIG.SYS could not be written back (it changed meanwhile?)";
    }
    Line("A run would exit", std::to_string(status) + why);

    int changed = 0;
    for (const preview::WouldWrite& file : preview::Writes()) {
        changed += file.before != file.after || !file.existed;
    }
    Line("Changes",
         changed == 0 ? "none" : std::to_string(changed) + (changed == 1 ? " file" : " files"));
    if (!Write(out)) {
        return EXIT_TROUBLE;
    }
    // One diff at a time: the report never holds more than one.
    for (const preview::WouldWrite& file : preview::Writes()) {
        if (file.before == file.after && file.existed) {
            continue;
        }
        out = "\n";
        if (!preview::UnifiedDiff(file.before, file.after, file.existed ? file.path : "/dev/null",
                                  file.path + " (after a run)", style, out)) {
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
