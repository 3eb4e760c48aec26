// SPDX-License-Identifier: MIT
// The class registry of the simulated host: classes.ini.
#include "host/host.h"
#include "support/host_internals.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

class Registry : public ::testing::Test {
  protected:
    // What the registry holds once this run's changes are written.
    std::optional<std::string> File() const {
        sim::EndRegistrySession();
        return root.Read("classes.ini");
    }
    void TearDown() override {
        sim::EndRegistrySession();
    }
    HostRoot root;
    InRoot inRoot{root};
};

TEST_F(Registry, FirstRegistrationCreatesTheFile) {
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 1), HOST_TRUE);
    EXPECT_EQ(WinRegisterObjectClass("XJPrinter", "xjdesk"), HOST_TRUE);
    // The replacement was made between the two registrations, yet both classes stand together:
    // lines are grouped by section, not by the order of the calls.
    EXPECT_EQ(File(), "[Classes]\nXJDisk=xjdesk\nXJPrinter=xjdesk\n"
                      "[Replacements]\nDTDisk=XJDisk\n");
    EXPECT_EQ(root.List("."), "classes.ini");
}

TEST_F(Registry, ARunsChangesAreWrittenTogetherWhenItTurnsToSomethingElse) {
    root.Write("classes.ini", "[Classes]\nXJDisk=xjdesk\n");
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_TRUE);
    EXPECT_EQ(WinRegisterObjectClass("XJPrinter", "xjdesk"), HOST_TRUE);
    // Both changes have reported success, but the file still holds the old text.
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJDisk=xjdesk\n");
    // This call has nothing to do with classes; making it is what gets the pending changes
    // written.
    DosError(FERR_DISABLEHARDERR);
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nXJPrinter=xjdesk\n");
    EXPECT_EQ(root.List("."), "classes.ini");
}

// Calls a host call with nothing: every pointer null, every number 0.
template <typename Result, typename... Args> void CallWithNothing(Result (*call)(Args...)) {
    // Args{} value-initialises each argument, and the parameter types are deduced from the
    // function pointer, so one template serves signatures of different lengths.
    static_cast<void>(call(Args{}...));
}

// One row per entry of calls.def. The door is compared as text, and the lambda captures nothing,
// so it converts to the plain function pointer.
struct HostCall {
    const char* name;
    bool registry; // a call of the registry's own
    void (*call)();
};

// Every call of the host, from the host's own list of them.
const HostCall kHostCalls[] = {
#define HOST_CALL(door, failure, Result, name, params, args)                                       \
    {#name, std::string_view(#door) == "Registry", [] { CallWithNothing(name); }},
#include "host/calls.def"
#undef HOST_CALL
};

TEST_F(Registry, EveryOtherHostCallWritesTheChangesFirstAndTheRegistrysOwnDoNot) {
    for (const HostCall& c : kHostCalls) {
        ::unlink((root.Dir() + "/classes.ini").c_str());
        // Leaves one change pending with no file on disk, so the file's existence after c.call()
        // tells whether that call wrote it.
        ASSERT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_TRUE);
        EXPECT_FALSE(root.Exists("classes.ini")) << c.name;
        c.call();
        EXPECT_EQ(root.Read("classes.ini"),
                  c.registry ? std::nullopt
                             : std::optional<std::string>("[Classes]\nXJDisk=xjdesk\n"))
            << c.name;
        // After one of the registry's own calls the change is still pending; it is written here so
        // that the next round's unlink clears it and the round starts empty.
        sim::EndRegistrySession();
    }
}

TEST_F(Registry, AChangeWaitsForTheLockAndAppliesToTheFileThatIsThereWhenItGetsIt) {
    root.Write("classes.ini", "[Classes]\nOld=1\n");
    const std::string path = root.Dir() + "/classes.ini";
    // flock belongs to the open file description, so this descriptor blocks the registry's own one
    // even within the same process.
    int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    sim::ResetLockBudget();
    // Read before the thread starts; otherwise a wait that began early would be missed and the
    // loop below would spin forever.
    const unsigned waitsBefore = sim::LockWaitsBegun();
    std::uint32_t result = HOST_FALSE;
    std::thread change([&] {
        result = WinRegisterObjectClass("XJDisk", "xjdesk");
        sim::EndRegistrySession();
    });
    // Once the change waits on the old file, another program replaces it.
    while (sim::LockWaitsBegun() == waitsBefore) {
        std::this_thread::yield();
    }
    // The rename puts a new file under the path while the waiter is queued on the old one.
    // Applying the change to the old file would lose it.
    root.Write("classes.new", "[Classes]\nNew=2\n");
    ASSERT_EQ(::rename((root.Dir() + "/classes.new").c_str(), path.c_str()), 0);
    ::close(held);
    change.join();
    EXPECT_EQ(result, HOST_TRUE);
    // Old=1 is gone and New=2 is kept, so the change was applied to the replacement and not to a
    // text read before the wait.
    EXPECT_EQ(root.Read("classes.ini"), "[Classes]\nNew=2\nXJDisk=xjdesk\n");
}

TEST_F(Registry, RemovalsOfWhatIsNotThereFailAndCreateNothing) {
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_FALSE);
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_FALSE);
    EXPECT_FALSE(File().has_value());
    root.Write("classes.ini", "[Replacements]\nDTDisk=Other\n");
    // DTDisk is listed, but for Other; a removal has to name the value that stands there.
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_FALSE);
    EXPECT_EQ(WinDeregisterObjectClass("DTDisk"), HOST_FALSE); // not a class
    EXPECT_EQ(File(), "[Replacements]\nDTDisk=Other\n");
}

TEST_F(Registry, ChangesKeepEveryOtherLineAndTheFilesLineEnds) {
    root.Write("classes.ini", "; registry\r\n[Classes]\r\nOld=oldmod\r\nXJDisk=former\r\n\r\n"
                              "[Other]\r\nXJDisk=unrelated\r\n[Replacements]\r\nDTDisk=Old\r\n");
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(WinRegisterObjectClass("XJPrinter", "xjdesk"), HOST_TRUE);
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 1), HOST_TRUE);
    // XJDisk changes in its own place, while XJPrinter goes behind the last entry of [Classes],
    // before the empty line. The XJDisk line under [Other] is no class and stays.
    EXPECT_EQ(File(), "; registry\r\n[Classes]\r\nOld=oldmod\r\nXJDisk=xjdesk\r\n"
                      "XJPrinter=xjdesk\r\n\r\n[Other]\r\nXJDisk=unrelated\r\n"
                      "[Replacements]\r\nDTDisk=XJDisk\r\n");
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_TRUE);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_TRUE);
    // The first removal is not written yet, so this failure shows that later calls see pending
    // changes.
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_FALSE);
    EXPECT_EQ(File(), "; registry\r\n[Classes]\r\nOld=oldmod\r\nXJPrinter=xjdesk\r\n\r\n"
                      "[Other]\r\nXJDisk=unrelated\r\n[Replacements]\r\n");
}

TEST_F(Registry, ARemovalTakesEveryLineOfTheKeyAndKeepsTheRestInOrder) {
    // The key's lines spread over two sections of the application, between lines that stay.
    const std::string before = "[Classes]\nXJDisk=a\nOld=1\nXJDisk=b\n[Replacements]\n"
                               "DTDisk=XJDisk\nDTDisk=Other\nDTDisk=XJDisk\nDTFolder=XJDisk\n"
                               "[Classes]\nXJDisk=c\nNew=2\n";
    root.Write("classes.ini", before);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_TRUE);
    // The first DTDisk line names XJDisk, so the removal goes ahead: both lines with that value
    // go, DTDisk=Other stays.
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "XJDisk", 0), HOST_TRUE);
    EXPECT_EQ(File(), "[Classes]\nOld=1\n[Replacements]\nDTDisk=Other\nDTFolder=XJDisk\n"
                      "[Classes]\nNew=2\n");
    // The first line of the key stands for another value: nothing goes.
    EXPECT_EQ(WinReplaceObjectClass("DTDisk", "Third", 0), HOST_FALSE);
    EXPECT_EQ(File(), "[Classes]\nOld=1\n[Replacements]\nDTDisk=Other\nDTFolder=XJDisk\n"
                      "[Classes]\nNew=2\n");
}

TEST_F(Registry, ARemovalOfManyDuplicatesLeavesTheOthers) {
    std::string before = "[Classes]\r\n";
    for (int i = 0; i < 2000; ++i) {
        // Even rounds add the key to be removed, so 1000 of the 2000 lines go, each standing
        // between lines that stay.
        before += i % 2 == 0 ? "XJDisk=xjdesk\r\n" : "XJPrinter=xjdesk\r\n";
    }
    root.Write("classes.ini", before);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_TRUE);
    std::string after = "[Classes]\r\n";
    for (int i = 0; i < 1000; ++i) {
        after += "XJPrinter=xjdesk\r\n";
    }
    EXPECT_EQ(File(), after);
}

TEST_F(Registry, NamesThatWouldChangeTheFileAreRefused) {
    // Each name would read back as something else: no key, a key cut at the equals sign, two
    // lines, a key without its blank, a section or a comment.
    const char* names[] = {"", "A=B", "A\nB", " A", "[A]", ";A"};
    for (const char* name : names) {
        EXPECT_EQ(WinRegisterObjectClass(name, "xjdesk"), HOST_FALSE) << name;
    }
    EXPECT_EQ(WinRegisterObjectClass("A", "mod\r\n[Classes]"), HOST_FALSE);
    EXPECT_EQ(WinRegisterObjectClass(nullptr, "xjdesk"), HOST_FALSE);
    EXPECT_FALSE(File().has_value());
}

TEST_F(Registry, AReadOnlyRegistryIsLeftAlone) {
    root.Write("classes.ini", "[Classes]\nXJDisk=old\n");
    root.SetMode("classes.ini", 0444);
    // The refusal comes from the call itself, although a successful change is written only later.
    EXPECT_EQ(WinRegisterObjectClass("XJDisk", "xjdesk"), HOST_FALSE);
    EXPECT_EQ(WinDeregisterObjectClass("XJDisk"), HOST_FALSE);
    EXPECT_EQ(File(), "[Classes]\nXJDisk=old\n");
}

} // namespace
