// SPDX-License-Identifier: MIT
// Power loss at any instant during a replace in an image: every write and flush of a run on the
// image recorded (strace), and every state that a crash could leave replayed onto a copy of
// the image as it was: each flushed prefix of the writes, with any subset of the writes since
// the last flush, and each of those writes torn at a sector. fsck.fat -n may find at most
// clusters of no file (and table copies that differ only in them), and CONFIG.SYS is whole,
// old or new, as mtype reads it.
#include "support/child_process.h"
#include "support/fat_image.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kRunTimeoutMs = 60000;
constexpr std::size_t kSector = 512;

struct Write {
    std::uint64_t offset = 0;
    std::string bytes;
};

// The writes between two flushes of the image.
using Epoch = std::vector<Write>;

std::string StracePath() {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        const std::string path = std::string(dir) + "strace";
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return "";
}

std::string FromHex(std::string_view quoted) {
    std::string bytes;
    for (std::size_t at = 0; at + 3 < quoted.size() + 1 && quoted.substr(at, 2) == "\\x"; at += 4) {
        bytes.push_back(
            static_cast<char>(std::stoi(std::string(quoted.substr(at + 2, 2)), nullptr, 16)));
    }
    return bytes;
}

// The image's writes and flushes from strace's log: pwrite64 is the image's alone; a flush of
// the descriptor it wrote through ends an epoch.
std::vector<Epoch> EpochsOf(const std::string& log) {
    std::ifstream in(log);
    std::vector<Epoch> epochs(1);
    std::string fd;
    for (std::string line; std::getline(in, line);) {
        const std::size_t call = line.find("pwrite64(");
        if (call != std::string::npos) {
            const std::size_t comma = line.find(',', call);
            fd = line.substr(call + 9, comma - call - 9);
            const std::size_t open = line.find('"', comma);
            const std::size_t close = line.find('"', open + 1);
            Write w;
            w.bytes = FromHex(std::string_view(line).substr(open + 1, close - open - 1));
            const std::size_t count = line.find(", ", close) + 2;
            const std::size_t offset = line.find(", ", count) + 2;
            w.offset = std::stoull(line.substr(offset, line.find(')', offset) - offset));
            epochs.back().push_back(w);
        } else if (!fd.empty() && line.find("fsync(" + fd + ")") != std::string::npos &&
                   !epochs.back().empty()) {
            epochs.emplace_back();
        }
    }
    if (epochs.back().empty()) {
        epochs.pop_back();
    }
    return epochs;
}

// Writes the pieces into the image file where they belong.
void Patch(const std::string& path, const std::vector<Write>& pieces) {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const Write& w : pieces) {
        out.seekp(static_cast<std::streamoff>(w.offset));
        out.write(w.bytes.data(), static_cast<std::streamsize>(w.bytes.size()));
    }
    ASSERT_TRUE(out.good()) << path;
}

Write Torn(const Write& w, std::size_t length) {
    return {w.offset, w.bytes.substr(0, length)};
}

// Where CONFIG.SYS lies on the volume.
enum class Place {
    First, // at the start, after ZORLVL.INI
    // On FAT12, the entry of cluster 2730 takes bytes 4095 and 4096 of the table: the last of
    // one sector and the first of the next, which two writes put on the disk. A filler file
    // puts the chain across it.
    NewChainAcrossSectors, // the new chain: the old one first, the filler up to 2727
    OldChainAcrossSectors, // the old chain: the filler up to 2725
};
constexpr std::uint32_t kAcrossSectors = 2730;

struct Shape {
    const char* name;
    FatKind kind;
    Place place = Place::First;
};

void PrintTo(const Shape& shape, std::ostream* os) {
    *os << shape.name;
}

// Why a run cannot be traced here, or "".
std::string UntraceableWhy() {
    const std::string missing = ImageToolsMissing();
    if (!missing.empty()) {
        return missing;
    }
    if (Sanitized() || Emulated()) {
        return "a sanitizer's runtime or an emulator cannot run under strace";
    }
    const std::string strace = StracePath();
    if (strace.empty() || !RunCommand({strace, "-V"}, kRunTimeoutMs).Status(0)) {
        return "strace is not installed";
    }
    return "";
}

class PowerLoss : public ::testing::TestWithParam<Shape> {};

TEST_P(PowerLoss, EveryCrashPointLeavesConfigSysOldOrNewAndOnlyLostClusters) {
    const std::string untraceable = UntraceableWhy();
    if (!untraceable.empty()) {
        GTEST_SKIP() << untraceable;
    }
    const std::string strace = StracePath();
    HostRoot root;
    const std::string path = root.Dir() + "-image";
    FatImage image(path, GetParam().kind);
    std::string before = "REM boot configuration\r\n";
    while (before.size() < 3000) {
        before += "REM a line that makes the file span clusters\r\n";
    }
    before += "SET HELP=C:\\HELP;\r\n";
    image.Put("ZORLVL.INI", kLevelProfile);
    const Place place = GetParam().place;
    const std::uint32_t cluster = image.LayoutOf().clusterSize;
    if (place == Place::OldChainAcrossSectors) {
        image.Put("FILLER.BIN", std::string((kAcrossSectors - 5 - 3) * cluster, 'f'));
    }
    image.Put("CONFIG.SYS", before);
    if (place == Place::NewChainAcrossSectors) {
        const std::uint32_t next = image.Clusters("CONFIG.SYS").back() + 1;
        image.Put("FILLER.BIN", std::string((kAcrossSectors - 2 - next) * cluster, 'f'));
    }
    if (place == Place::OldChainAcrossSectors) {
        const auto chain = image.Clusters("CONFIG.SYS");
        ASSERT_NE(std::find(chain.begin(), chain.end(), kAcrossSectors), chain.end());
    }
    root.Write(kModulePath, "module");
    root.Symlink(path, "drives/C");
    const std::string original = image.Bytes();

    const std::string log = root.Dir() + "-trace";
    const ChildEnd end = RunCommand({strace, "-f", "-qq", "-xx", "-s", "1048576", "-e",
                                     "trace=pwrite64,fsync", "-o", log, "--", XJMAINT_PATH},
                                    kRunTimeoutMs, root.Dir());
    ASSERT_TRUE(end.Status(0)) << end.Describe();
    const std::string after = image.Type("CONFIG.SYS");
    ASSERT_NE(after, before);
    if (place == Place::NewChainAcrossSectors) {
        const auto chain = image.Clusters("CONFIG.SYS");
        ASSERT_NE(std::find(chain.begin(), chain.end(), kAcrossSectors), chain.end());
    }
    const std::string finalImage = image.Bytes();
    const std::vector<Epoch> epochs = EpochsOf(log);
    std::remove(log.c_str());
    ASSERT_GE(epochs.size(), 3u) << "data and table, entry, old chain: each flushed";

    // The states a crash can leave: the writes on the image as it was.
    std::vector<std::pair<std::string, std::vector<Write>>> states;
    std::vector<Write> flushed;
    for (std::size_t e = 0; e < epochs.size(); ++e) {
        const Epoch& epoch = epochs[e];
        // Every subset of a few writes; of many, each prefix, each one alone and all but each.
        std::vector<unsigned> subsets;
        const unsigned all = (1u << epoch.size()) - 1;
        if (epoch.size() <= 4) {
            for (unsigned subset = 0; subset <= all; ++subset) {
                subsets.push_back(subset);
            }
        } else {
            ASSERT_LT(epoch.size(), 32u);
            for (std::size_t w = 0; w < epoch.size(); ++w) {
                subsets.push_back((1u << w) - 1);
                subsets.push_back(1u << w);
                subsets.push_back(all & ~(1u << w));
            }
            subsets.push_back(all);
        }
        for (const unsigned subset : subsets) {
            std::vector<Write> state = flushed;
            for (std::size_t w = 0; w < epoch.size(); ++w) {
                if ((subset & (1u << w)) != 0) {
                    state.push_back(epoch[w]);
                }
            }
            states.emplace_back("epoch " + std::to_string(e) + " writes " + std::to_string(subset),
                                state);
        }
        for (std::size_t w = 0; w < epoch.size(); ++w) {
            for (std::size_t torn = kSector; torn < epoch[w].bytes.size(); torn += kSector) {
                std::vector<Write> state = flushed;
                state.push_back(Torn(epoch[w], torn));
                states.emplace_back("epoch " + std::to_string(e) + " write " + std::to_string(w) +
                                        " torn at " + std::to_string(torn),
                                    state);
            }
        }
        flushed.insert(flushed.end(), epoch.begin(), epoch.end());
    }
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    image.SetBytes(original);
    Patch(path, flushed);
    EXPECT_EQ(image.Bytes(), finalImage) << "the recorded writes are not the run's";

    int olds = 0;
    int news = 0;
    std::vector<Write> undo;
    for (const Write& w : flushed) {
        undo.push_back({w.offset, original.substr(w.offset, w.bytes.size())});
    }
    for (const auto& [what, state] : states) {
        // From the image as it was: what the last state wrote put back first.
        Patch(path, undo);
        Patch(path, state);
        const std::string config = image.Type("CONFIG.SYS");
        EXPECT_TRUE(config == before || config == after) << what << ": CONFIG.SYS torn";
        olds += config == before;
        news += config == after;
        const std::string said = image.Check();
        EXPECT_TRUE(OnlyLostClusters(said, image.OwnersOf())) << what << ": " << said;
    }
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
    std::printf("power loss: %s: %zu epochs, %zu crash states: %d old, %d new\n", GetParam().name,
                epochs.size(), states.size(), olds, news);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Shapes, PowerLoss,
                         ::testing::Values(Shape{"Fat12", FatKind::Fat12},
                                           Shape{"Fat16", FatKind::Fat16},
                                           Shape{"Fat32", FatKind::Fat32},
                                           Shape{"Fat12NewChainAcrossSectors", FatKind::Fat12,
                                                 Place::NewChainAcrossSectors},
                                           Shape{"Fat12OldChainAcrossSectors", FatKind::Fat12,
                                                 Place::OldChainAcrossSectors}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::string(info.param.name);
                         });

// The number, among the flushes of the process that wrote it, of the flush that follows the
// write of the sector at offset in strace's log (-f, so each line begins with the pid); 0
// when there is none.
int FlushAfterWriteOf(const std::string& log, std::uint64_t offset) {
    std::ifstream in(log);
    std::string writer;
    std::map<std::string, int> flushes;
    for (std::string line; std::getline(in, line);) {
        const std::string pid = line.substr(0, line.find(' '));
        if (line.find(" fsync(") != std::string::npos) {
            ++flushes[pid];
            if (pid == writer) {
                return flushes[pid];
            }
        } else if (writer.empty() && line.find(" pwrite64(") != std::string::npos &&
                   line.find(", " + std::to_string(offset) + ")") != std::string::npos) {
            writer = pid;
        }
    }
    return 0;
}

class FailedEntryFlush : public ::testing::TestWithParam<Shape> {};

// The flush of CONFIG.SYS's new entry fails: the entry may never reach the disk, so the old
// chain is still the file's and must stay allocated. The entry is written all the same and
// the new content is what the file holds now, so the run reports the replace as done, as a
// directory drive does when the flush after its rename fails.
TEST_P(FailedEntryFlush, KeepsTheOldChain) {
    const std::string untraceable = UntraceableWhy();
    if (!untraceable.empty()) {
        GTEST_SKIP() << untraceable;
    }
    const std::string strace = StracePath();
    std::string made;
    std::string before = "REM boot configuration\r\n";
    while (before.size() < 3000) {
        before += "REM a line that makes the file span clusters\r\n";
    }
    before += "SET HELP=C:\\HELP;\r\n";
    {
        HostRoot scratch;
        FatImage image(scratch.Dir() + "-image", GetParam().kind);
        image.Put("ZORLVL.INI", kLevelProfile);
        image.Put("CONFIG.SYS", before);
        made = image.Bytes();
        std::remove(image.Path().c_str());
    }
    // Two runs, each on a root and image of its own, the same before the run.
    struct Run {
        HostRoot root;
        std::string path = root.Dir() + "-image";
        std::unique_ptr<FatImage> image;
        explicit Run(const std::string& bytes) {
            { std::ofstream(path, std::ios::binary | std::ios::trunc); }
            image = std::make_unique<FatImage>(path, FatImage::Existing{});
            image->SetBytes(bytes);
            image = std::make_unique<FatImage>(path, FatImage::Existing{});
            root.Write(kModulePath, "module");
            root.Symlink(path, "drives/C");
        }
        ~Run() {
            std::remove(path.c_str());
        }
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
    };

    std::uint64_t entry = 0;
    int flush = 0;
    {
        Run first(made);
        entry = first.image->EntryOffset("CONFIG  SYS");
        ASSERT_NE(entry, 0u);
        const std::string log = first.root.Dir() + "-trace";
        const ChildEnd end = RunCommand(
            {strace, "-f", "-qq", "-e", "trace=pwrite64,fsync", "-o", log, "--", XJMAINT_PATH},
            kRunTimeoutMs, first.root.Dir());
        ASSERT_TRUE(end.Status(0)) << end.Describe();
        ASSERT_NE(first.image->Type("CONFIG.SYS"), before);
        flush = FlushAfterWriteOf(log, entry / kSector * kSector);
        std::remove(log.c_str());
        ASSERT_GT(flush, 0) << "no flush after the entry's sector was written";
    }

    Run second(made);
    FatImage& image = *second.image;
    const std::vector<std::uint32_t> old = image.Clusters("CONFIG.SYS");
    ASSERT_GE(old.size(), 2u);
    const FatImage::Layout layout = image.LayoutOf();
    std::vector<std::uint32_t> links;
    for (const std::uint32_t cluster : old) {
        links.push_back(image.FatEntry(0, 0, cluster));
    }
    const std::string entryBefore = image.Bytes().substr(entry, 32);

    const ChildEnd end =
        RunCommand({strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                    "inject=fsync:error=EIO:when=" + std::to_string(flush), "--", XJMAINT_PATH},
                   kRunTimeoutMs, second.root.Dir());
    EXPECT_TRUE(end.Status(0)) << end.Describe() << " with flush " << flush << " failed";
    EXPECT_NE(image.Type("CONFIG.SYS"), before);
    for (std::uint32_t copy = 0; copy < layout.fatCopies; ++copy) {
        std::vector<std::uint32_t> now;
        for (const std::uint32_t cluster : old) {
            now.push_back(image.FatEntry(0, copy, cluster));
        }
        EXPECT_EQ(now, links) << "the old CONFIG.SYS's chain in table copy " << copy;
    }
    // A disk that lost the entry's write: the old CONFIG.SYS is whole, and the new chain at
    // most clusters of no file.
    std::string bytes = image.Bytes();
    bytes.replace(entry, 32, entryBefore);
    image.SetBytes(bytes);
    EXPECT_EQ(image.Type("CONFIG.SYS"), before);
    const std::string said = image.Check();
    EXPECT_TRUE(OnlyLostClusters(said, image.OwnersOf())) << said;
}

INSTANTIATE_TEST_SUITE_P(Shapes, FailedEntryFlush,
                         ::testing::Values(Shape{"Fat12", FatKind::Fat12},
                                           Shape{"Fat16", FatKind::Fat16},
                                           Shape{"Fat32", FatKind::Fat32}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::string(info.param.name);
                         });

// The checker that the crash states are judged by: what fsck.fat says of a cluster of no file
// is let pass, the same said of a file's cluster is not. The last cluster of a chain is
// damaged, so that fsck.fat says nothing of the file's size and its words alone decide.
enum class Copies { First, Second, Every };

struct Finding {
    const char* name;
    bool lost; // the cluster damaged belongs to no file
    Copies copies;
    bool accepted;
};

void PrintTo(const Finding& finding, std::ostream* os) {
    *os << finding.name;
}

class Checker : public ::testing::TestWithParam<Finding> {};

TEST_P(Checker, LetsPassOnlyWhatConcernsClustersOfNoFile) {
    const std::string missing = ImageToolsMissing();
    if (!missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const Finding& finding = GetParam();
    HostRoot root;
    const FatImage image(root.Dir() + "-image", FatKind::Fat12);
    const struct Remove {
        std::string path;
        ~Remove() {
            std::remove(path.c_str());
        }
    } remove{image.Path()};
    std::string text;
    while (text.size() < 3000) {
        text += "REM a line that makes the file span clusters\r\n";
    }
    image.Put("CONFIG.SYS", text);
    image.Put("LOST.TMP", text);
    const std::vector<std::uint32_t> lost = image.Clusters("LOST.TMP");
    const std::vector<std::uint32_t> file = image.Clusters("CONFIG.SYS");
    ASSERT_GE(lost.size(), 2u);
    // Its entry gone, its chain stays in the table: clusters of no file, as a crash leaves.
    std::string bytes = image.Bytes();
    bytes[image.EntryOffset("LOST    TMP")] = static_cast<char>(0xE5);
    image.SetBytes(bytes);
    ASSERT_TRUE(OnlyLostClusters(image.Check(), image.OwnersOf())) << image.Check();

    // The chain's last entry made to point out of the volume, in one table or in both.
    const std::uint32_t cluster = finding.lost ? lost.back() : file.back();
    const FatImage::Layout layout = image.LayoutOf();
    const std::string before = image.Bytes();
    image.SetFatEntry(0, cluster, 0xF00);
    if (finding.copies != Copies::Every) {
        const std::uint64_t kept =
            layout.fatStart + (finding.copies == Copies::First ? layout.fatBytes : 0);
        bytes = image.Bytes();
        bytes.replace(kept, layout.fatBytes, before.substr(kept, layout.fatBytes));
        image.SetBytes(bytes);
    }
    const std::string said = image.Check();
    ASSERT_NE(said.find(finding.copies == Copies::Second ? "FATs differ" : "out of range"),
              std::string::npos)
        << said;
    EXPECT_EQ(OnlyLostClusters(said, image.OwnersOf()), finding.accepted) << said;
}

INSTANTIATE_TEST_SUITE_P(
    Findings, Checker,
    ::testing::Values(Finding{"LostClusterEveryCopy", true, Copies::Every, true},
                      Finding{"LostClusterFirstCopy", true, Copies::First, true},
                      Finding{"LostClusterSecondCopy", true, Copies::Second, true},
                      Finding{"FilesClusterEveryCopy", false, Copies::Every, false},
                      Finding{"FilesClusterFirstCopy", false, Copies::First, false},
                      Finding{"FilesClusterSecondCopy", false, Copies::Second, false}),
    [](const ::testing::TestParamInfo<Finding>& info) { return std::string(info.param.name); });

} // namespace
