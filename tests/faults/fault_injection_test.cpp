// SPDX-License-Identifier: MIT
// Every system call of a run made to fail, one at a time, under strace --inject, with the errors
// that call can really return: whatever fails, CONFIG.SYS and classes.ini each hold their old
// content or their new, whole, the exit status tells which, and a later run puts everything
// right and leaves nothing behind.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/personality.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const char kRegistryPath[] = "classes.ini";
const std::string kConfigWithHelp =
    "REM Boot configuration\r\nSET HELP=C:\\HELP;\r\nSET KEYS=ON\r\n";
const std::string kConfigWithoutHelp = "REM Boot configuration\r\nSET KEYS=ON\r\n";
const std::string kRegistry = "[Classes]\nXJDisk=olddesk\nDTFont=fonts\n";

constexpr int kWorkers = 2;
constexpr int kRunTimeoutMs = 30000;
// Enough failures to see the pattern without drowning the log.
constexpr int kReportedFailures = 40;

struct Layout {
    const char* name;
    std::string config;
    std::optional<std::string> registry;
    bool image = false; // drive C a FAT image file: its reads, writes and flushes failed too
};

void PrintTo(const Layout& layout, std::ostream* os) {
    *os << layout.name;
}

const Layout kLayouts[] = {
    {"RegistryPresent", kConfigWithHelp, kRegistry},
    {"RegistryAbsent", kConfigWithHelp, std::nullopt},
    {"SetHelpAbsent", kConfigWithoutHelp, kRegistry},
    {"ImageDrive", kConfigWithHelp, kRegistry, true},
};

// A floppy image holding the level profile and the CONFIG.SYS given, made once for each.
std::string ImageWith(const std::string& config) {
    static std::mutex lock;
    static std::map<std::string, std::string> made;
    const std::lock_guard<std::mutex> hold(lock);
    auto found = made.find(config);
    if (found == made.end()) {
        const std::string path = ::testing::TempDir() + "xjmaint-faults-image-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(made.size());
        FatImage image(path, FatKind::Fat12);
        image.Put("ZORLVL.INI", kLevelProfile);
        image.Put("CONFIG.SYS", config);
        found = made.emplace(config, image.Bytes()).first;
        std::remove(path.c_str());
    }
    return found->second;
}

bool ImageDrive(const HostRoot& root) {
    struct stat st {};
    return ::lstat(PathIn(root, "drives/C").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The errors each system call of the host's seam is made to fail with, besides EIO (any
// call, as the error nobody expects) and a kill at the call: the seam's own list, so that a
// call the seam comes to make is failed too. A short read or write is the call returning 1
// (strace skips the real call, so the file position does not move) or, for reads, 0: the
// file ended early.
std::map<std::string, std::vector<std::string>> SeamFaults() {
    std::map<std::string, std::set<std::string>> faults;
    auto words = [](std::string_view text) {
        std::vector<std::string> list;
        std::istringstream in{std::string(text)};
        for (std::string word; in >> word;) {
            list.push_back(word);
        }
        return list;
    };
    auto add = [&](std::string_view syscalls, std::string_view errors) {
        for (const auto& call : words(syscalls)) {
            for (const auto& error : words(errors)) {
                faults[call].insert(error);
            }
            faults[call];
        }
    };
#define SEAM_CALL(function, syscalls, errors) add(syscalls, errors);
#define SEAM_ENGINE_CALL(function, syscalls, errors) add(syscalls, errors);
#include "host/seam_calls.def"
#undef SEAM_CALL
#undef SEAM_ENGINE_CALL
    // Memory, which the C library asks for on the program's behalf: failed in a run with a
    // small heap (below), brk the way the kernel refuses it, by returning the old break.
    for (const char* call : {"mmap", "mremap", "munmap"}) {
        faults[call].insert("ENOMEM");
    }
    std::map<std::string, std::vector<std::string>> lists;
    for (const auto& [call, errors] : faults) {
        lists[call].assign(errors.begin(), errors.end());
    }
    return lists;
}
const std::map<std::string, std::vector<std::string>> kFaults = SeamFaults();
// No EIO for these: the kernel never gives it.
const std::set<std::string> kMemoryCalls = {"brk", "mmap", "mremap", "munmap"};
// The C library's start-up, before main: traced only to tell where the program begins.
const std::set<std::string> kStartupCalls = {"arch_prctl", "set_tid_address", "set_robust_list",
                                             "rseq",       "prlimit64",       "readlink",
                                             "getrandom",  "mprotect"};
// What else a run may make that is neither the seam's nor memory: the program's start and
// end, and the C library's own waits.
const std::set<std::string> kProcessCalls = {"execve", "exit_group", "futex"};

struct Outcome {
    ChildEnd end;
    std::optional<std::string> config;
    std::optional<std::string> registry;
    std::string names; // what the root and the drive hold
};

std::string Names(const HostRoot& root) {
    return root.List(".") + " | " + (ImageDrive(root) ? "image" : root.List("drives/C"));
}

// Names without the hidden files of an interrupted replace.
std::string WithoutLeftovers(const std::string& names) {
    std::istringstream in(names);
    std::string kept;
    for (std::string name; in >> name;) {
        if (name.rfind(".xjnew-", 0) != 0) {
            kept += (kept.empty() ? "" : " ") + name;
        }
    }
    return kept;
}

void MakeRoot(const HostRoot& root, const Layout& layout) {
    if (layout.image) {
        root.Write(kModulePath, "module");
        root.Write("drives/C", ImageWith(layout.config));
    } else {
        root.InstallProduct();
        root.Write(kConfigPath, layout.config);
    }
    if (layout.registry) {
        root.Write(kRegistryPath, *layout.registry);
    }
}

std::string StracePath() {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + "strace";
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

// Runs xjmaint under strace with the given options in the root.
ChildEnd RunTraced(const HostRoot& root, const std::vector<std::string>& straceOptions) {
    std::vector<std::string> args = {StracePath(), "-f", "-qq"};
    args.insert(args.end(), straceOptions.begin(), straceOptions.end());
    args.push_back("--");
    args.push_back(XJMAINT_PATH);
    return RunCommand(args, kRunTimeoutMs, root.Dir());
}

Outcome Observe(const HostRoot& root, ChildEnd end) {
    if (ImageDrive(root)) {
        const FatImage image(PathIn(root, "drives/C"), FatImage::Existing{});
        return {end, image.Type("CONFIG.SYS"), root.Read(kRegistryPath), Names(root)};
    }
    return {end, root.Read(kConfigPath), root.Read(kRegistryPath), Names(root)};
}

// What a checker finds in an image drive: at most clusters of no file. "" on a directory.
std::string ImageTrouble(const HostRoot& root) {
    if (!ImageDrive(root)) {
        return "";
    }
    const FatImage image(PathIn(root, "drives/C"), FatImage::Existing{});
    const std::string said = image.Check();
    return OnlyLostClusters(said, image.OwnersOf()) ? "" : said;
}

// With these the C library takes every allocation it cannot serve from freed memory straight
// from mmap, so that failing an mmap fails an allocation of the program.
const char kSmallHeap[] = "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=0:glibc.malloc.top_pad=0:"
                          "glibc.malloc.tcache_count=0";

struct Point {
    std::string call;
    int occurrence;
    std::string fault; // an strace inject action: error=..., retval=..., signal=KILL
    bool discovery;    // before the run is done looking for the installation
    bool smallHeap = false;
    // The strace inject rules; more than one when memory runs out for good.
    std::vector<std::string> rules;
};

std::string Describe(const Point& p) {
    std::string text;
    for (const auto& rule : p.rules) {
        text += (text.empty() ? "" : " ") + rule;
    }
    return text + (p.smallHeap ? " (small heap)" : "");
}

std::vector<std::string> InjectOptions(const Point& p) {
    std::string calls;
    for (const auto& rule : p.rules) {
        calls.append(calls.empty() ? "" : ",").append(rule, 0, rule.find(':'));
    }
    std::vector<std::string> options = {"-o", "/dev/null", "-e", "trace=" + calls};
    if (p.smallHeap) {
        options.push_back("-E");
        options.push_back(kSmallHeap);
    }
    for (const auto& rule : p.rules) {
        options.push_back("-e");
        options.push_back("inject=" + rule);
    }
    return options;
}

struct Trace {
    std::vector<Point> points;
    std::set<std::string> calls;     // the calls the run made
    std::vector<std::string> breaks; // what each brk returned, in order
};

// The calls of an undisturbed run, in order, and the points to fail them at. With a small
// heap only the allocations are points.
Trace TracePoints(const Layout& layout, const std::string& log, bool smallHeap) {
    HostRoot root;
    MakeRoot(root, layout);
    std::string calls = "brk";
    for (const auto& entry : kFaults) {
        calls += "," + entry.first;
    }
    for (const auto& call : kStartupCalls) {
        calls += "," + call;
    }
    std::vector<std::string> options = {"-o", log, "-e", "trace=" + calls};
    if (smallHeap) {
        options.insert(options.end(), {"-E", kSmallHeap});
    }
    RunTraced(root, options);
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // The last look at the module file ends the installation discovery.
    std::size_t discoveryEnd = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string upper = lines[i];
        std::transform(upper.begin(), upper.end(), upper.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (upper.find("XJGMDL10.DLL") != std::string::npos) {
            discoveryEnd = i;
        }
    }
    Trace trace;
    std::map<std::string, int> seen;
    bool inMain = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream fields(lines[i]);
        std::string pid;
        std::string rest;
        fields >> pid >> rest;
        const std::string call = rest.substr(0, rest.find('('));
        if (call == rest || kStartupCalls.count(call) != 0 ||
            (call != "brk" && kFaults.count(call) == 0)) {
            continue;
        }
        // Memory that runs out before main is the C library's to report, and it ends the
        // process: the program has not begun.
        inMain = inMain || kMemoryCalls.count(call) == 0;
        trace.calls.insert(call);
        const int occurrence = ++seen[call];
        const std::string when = ":when=" + std::to_string(occurrence);
        auto add = [&](const std::string& fault, std::vector<std::string> rules = {}) {
            if (rules.empty()) {
                rules.push_back(call + ":" + fault + when);
            }
            trace.points.push_back({call, occurrence, fault, i <= discoveryEnd, smallHeap, rules});
        };
        // Memory running out for good from here on: every later mmap and mremap fails, brk
        // keeps the break where it is (the kernel refuses by returning the old break).
        auto exhaust = [&] {
            std::vector<std::string> rules;
            for (const char* c : {"mmap", "mremap"}) {
                rules.push_back(std::string(c) + ":error=ENOMEM:when=" +
                                std::to_string(seen[c] + (call == c ? 0 : 1)) + "+");
            }
            if (!trace.breaks.empty()) {
                rules.push_back("brk:retval=" + trace.breaks.back() + ":when=" +
                                std::to_string(seen["brk"] + (call == "brk" ? 0 : 1)) + "+");
            }
            add("memory exhausted", rules);
        };
        const bool memory = call == "mmap" || call == "mremap";
        if (call == "brk") {
            // brk(NULL) asks where the break is: it cannot fail.
            if (!smallHeap && rest.rfind("brk(NULL)", 0) != 0 && !trace.breaks.empty()) {
                if (inMain) {
                    exhaust();
                } else {
                    add("retval=" + trace.breaks.back()); // the C library falls back to mmap
                }
            }
            const std::size_t eq = lines[i].rfind("= ");
            trace.breaks.push_back(eq == std::string::npos ? "" : lines[i].substr(eq + 2));
            continue;
        }
        if (smallHeap != memory) {
            continue;
        }
        if (memory) {
            if (inMain) {
                exhaust();
            } else if (!trace.breaks.empty()) {
                add("error=ENOMEM");
            }
            // Before the first brk the only allocation is the C library's copy of the small
            // heap's own tunables, which this harness sets: where that fails, the C library
            // crashes before it has begun the program, whatever the program is.
            continue;
        }
        add("signal=KILL");
        if (kMemoryCalls.count(call) == 0) {
            add("error=EIO");
        }
        for (const auto& fault : kFaults.at(call)) {
            add(fault.find('=') == std::string::npos ? "error=" + fault : fault);
        }
    }
    return trace;
}

// Every system call that an undisturbed run makes.
std::set<std::string> CallsOfARun(const Layout& layout, const std::string& log) {
    HostRoot root;
    MakeRoot(root, layout);
    RunTraced(root, {"-o", log});
    std::ifstream in(log);
    std::set<std::string> calls;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string pid;
        std::string rest;
        fields >> pid >> rest;
        const std::size_t paren = rest.find('(');
        if (paren != std::string::npos && paren > 0) {
            calls.insert(rest.substr(0, paren));
        }
    }
    return calls;
}

struct Result {
    bool held = false;
    bool recovered = false;
    std::string failure;
};

// What the clean run of a layout gives.
struct Expected {
    std::string configBefore;
    std::optional<std::string> registryBefore;
    std::string namesBefore;
    std::optional<std::string> configAfter;
    std::optional<std::string> registryAfter;
    std::string namesAfter;
};

std::string State(const std::optional<std::string>& content,
                  const std::optional<std::string>& before,
                  const std::optional<std::string>& after) {
    return content == before ? "old" : content == after ? "new" : "corrupt";
}

Result RunPoint(const Layout& layout, const Expected& x, const Point& p) {
    HostRoot root;
    MakeRoot(root, layout);
    const Outcome o = Observe(root, RunTraced(root, InjectOptions(p)));
    const bool configOld = o.config == x.configBefore;
    const bool configNew = o.config == x.configAfter;
    const bool registryOld = o.registry == x.registryBefore;
    const bool registryNew = o.registry == x.registryAfter;
    const bool kill = p.fault == "signal=KILL";
    const bool killed = kill && (o.end.signal == SIGKILL || o.end.Status(128 + SIGKILL));
    const bool statusKnown = o.end.Status(0) || o.end.Status(29) || o.end.Status(30);
    // A level profile that cannot be read counts as no installation: nothing is done.
    const bool nothingDone = p.discovery && configOld && registryOld;
    bool held = (configOld || configNew) && (registryOld || registryNew) &&
                (killed || statusKnown) && !o.end.timedOut;
    if (o.end.Status(0)) {
        held = held && (configNew || nothingDone);
    } else if (o.end.Status(29) || o.end.Status(30)) {
        held = held && configOld;
    }
    // Only a kill, or a temporary file that could not be removed, may leave one behind.
    const std::string names = killed || p.call == "unlinkat" ? WithoutLeftovers(o.names) : o.names;
    held = held && (names == x.namesBefore || names == x.namesAfter);
    const std::string trouble = ImageTrouble(root);
    held = held && trouble.empty();

    // Whatever the run met, a run of its own puts everything right and sweeps up.
    const ChildEnd again = WaitChild(root.StartProgram(), kRunTimeoutMs);
    const Outcome r = Observe(root, again);
    const bool recovered = again.Status(0) && r.config == x.configAfter &&
                           r.registry == x.registryAfter && r.names == x.namesAfter &&
                           ImageTrouble(root).empty();

    Result result{held, recovered, ""};
    if (!held || !recovered) {
        result.failure = Describe(p) + (p.discovery ? " (discovery)" : "") + ": " +
                         o.end.Describe() + ", CONFIG.SYS " +
                         State(o.config, x.configBefore, x.configAfter) + ", classes.ini " +
                         State(o.registry, x.registryBefore, x.registryAfter) + ", names " +
                         o.names + "; then a clean run: " + again.Describe() + ", CONFIG.SYS " +
                         State(r.config, x.configBefore, x.configAfter) + ", classes.ini " +
                         State(r.registry, x.registryBefore, x.registryAfter) + ", names " +
                         r.names + (trouble.empty() ? "" : "; the image: " + trouble);
    }
    return result;
}

class FaultInjection : public ::testing::TestWithParam<Layout> {};

TEST_P(FaultInjection, EveryFailedCallLeavesOldOrNewContentAndTheNextRunConverges) {
    const std::string strace = StracePath();
    if (strace.empty() || RunCommand({strace, "-V"}, kRunTimeoutMs).code != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    // brk's old break, which a refused brk returns, is then the same in every run.
    ::personality(static_cast<unsigned long>(::personality(0xffffffff)) | ADDR_NO_RANDOMIZE);
    const Layout& layout = GetParam();
    if (layout.image && !ImageToolsMissing().empty()) {
        GTEST_SKIP() << ImageToolsMissing();
    }

    Expected x;
    {
        HostRoot root;
        MakeRoot(root, layout);
        x.configBefore = layout.config;
        x.registryBefore = layout.registry;
        x.namesBefore = Names(root);
        const Outcome clean =
            Observe(root, RunTraced(root, {"-o", "/dev/null", "-e", "trace=none"}));
        ASSERT_TRUE(clean.end.Status(0)) << clean.end.Describe();
        ASSERT_NE(clean.config, x.configBefore);
        ASSERT_NE(clean.registry, x.registryBefore);
        x.configAfter = clean.config;
        x.registryAfter = clean.registry;
        x.namesAfter = clean.names;
    }

    // Other builds may run this test at the same time.
    const std::string log = ::testing::TempDir() + "xjmaint-faults-" + std::to_string(::getpid()) +
                            "-" + layout.name + ".log";
    // A system call that the seam's list does not name would never be failed.
    for (const auto& call : CallsOfARun(layout, log)) {
        EXPECT_TRUE(kFaults.count(call) != 0 || kMemoryCalls.count(call) != 0 ||
                    kStartupCalls.count(call) != 0 || kProcessCalls.count(call) != 0)
            << "a run makes " << call << ", which no row of src/host/seam_calls.def names";
    }
    Trace trace = TracePoints(layout, log, false);
    ASSERT_GT(trace.points.size(), 100u);
    const Trace again = TracePoints(layout, log, false);
    const Trace allocations = TracePoints(layout, log, true);
    trace.points.insert(trace.points.end(), allocations.points.begin(), allocations.points.end());
    trace.calls.insert(allocations.calls.begin(), allocations.calls.end());
    // With the address space laid out afresh each run no break can be predicted, and brk is
    // left alone.
    const bool breaksFixed = again.breaks == trace.breaks;
    if (!breaksFixed) {
        for (Point& p : trace.points) {
            std::erase_if(p.rules, [](const std::string& r) { return r.rfind("brk:", 0) == 0; });
        }
        std::erase_if(trace.points, [](const Point& p) { return p.rules.empty(); });
    }
    const std::size_t smallHeapPoints = allocations.points.size();
    std::remove(log.c_str());

    std::vector<Result> results(trace.points.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < trace.points.size(); i = next++) {
                results[i] = RunPoint(layout, x, trace.points[i]);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }

    int held = 0;
    int recovered = 0;
    int reported = 0;
    std::string unreported;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        held += r.held;
        recovered += r.recovered;
        if (r.failure.empty()) {
            continue;
        }
        if (reported++ < kReportedFailures) {
            ADD_FAILURE() << r.failure;
        } else {
            unreported += ' ';
            unreported += Describe(trace.points[i]);
        }
    }
    if (!unreported.empty()) {
        ADD_FAILURE() << "also failed:" << unreported;
    }
    std::set<std::string> errors;
    for (const Point& p : trace.points) {
        if (p.fault.rfind("error=", 0) == 0) {
            errors.insert(p.fault.substr(6));
        }
    }
    std::string errorList;
    for (const auto& e : errors) {
        errorList += (errorList.empty() ? "" : " ") + e;
    }
    std::string callList;
    for (const auto& c : trace.calls) {
        callList += (callList.empty() ? "" : " ") + c;
    }
    std::printf("fault injection: %s: %zu points covered, %d held, %d recovered by a clean run "
                "(calls %s; each killed at, failed with %s as the call can return them, reads "
                "and writes cut short; memory running out at each of %zu allocations%s)\n",
                layout.name, trace.points.size(), held, recovered, callList.c_str(),
                errorList.c_str(), smallHeapPoints,
                breaksFixed ? "" : "; brk left alone: the break moves from run to run");
    EXPECT_EQ(held, static_cast<int>(trace.points.size()));
    EXPECT_EQ(recovered, static_cast<int>(trace.points.size()));
}

INSTANTIATE_TEST_SUITE_P(Layouts, FaultInjection, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
