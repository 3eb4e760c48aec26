// SPDX-License-Identifier: MIT
// xjmaint-preview on host roots: what it finds, the diffs it shows, its exit status, and that
// it changes nothing.
#include "support/child_process.h"
#include "support/guarded_run.h"
#include "support/host_root.h"
#include "support/volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <locale.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What one run of the preview left behind. The defaults stand when the child could not be started
// or waited for, and status also stays -1 when a signal ended it, so a test that expects an exit
// status from 0 to 3 fails in those cases instead of passing on a leftover zero.
struct Preview {
    int status = -1; // the exit status, when it exited
    int signal = 0;  // the signal that ended it, when one did
    std::string output;
    std::string errors;
    long peakKiB = 0; // the most memory it held, ru_maxrss
};

// Where the preview's standard output goes.
enum class Output { Pipe, Terminal, Closed, Full };

// How a test wants the preview started. The tests name fields in designated initializers, which
// C++ takes only in the order of declaration, and RunPreview(const HostRoot&) fills args by
// position: keep args first and the order of the others.
struct PreviewOptions {
    std::vector<std::string> args;
    Output output = Output::Pipe;
    // Unset and empty are different here: nullptr removes the variable, while "" sets it to an
    // empty value, which the colour test expects to leave the colours on.
    const char* noColor = nullptr; // NO_COLOR, when set
    const char* term = "xterm";    // TERM, when set
    const char* lang = "C.UTF-8";  // LANG, when set; LC_ALL and LC_CTYPE are unset
    // The same number also becomes the group, and the supplementary groups are dropped, so the
    // child keeps none of root's rights to files.
    unsigned uid = 0;              // another user, when not 0
    long addressSpaceLimit = -1;   // bytes, RLIMIT_AS
    // A program that runs the preview (prlimit, unshare): its arguments before the preview's.
    std::vector<std::string> wrapper = {};
};

// A null value removes the variable rather than leaving it alone, so that what the tester's own
// shell exports cannot change a result.
void SetVariable(const char* name, const char* value) {
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

// Runs in the child between fork and exec, and never returns. It leaves with _exit, so the child
// does not flush the test program's buffers or run its exit handlers a second time. The statuses
// 126 (the setting could not be arranged) and 127 (exec failed) lie outside the preview's own 0 to
// 3, so a test cannot take them for an answer.
void ExecPreview(const PreviewOptions& options, const std::string& program) {
    SetVariable("NO_COLOR", options.noColor);
    SetVariable("TERM", options.term);
    SetVariable("LANG", options.lang);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_CTYPE");
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups, so groups come first, then the group, then the user.
    if (options.uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(options.uid) != 0 ||
                             ::setuid(options.uid) != 0)) {
        ::_exit(126);
    }
    // For Closed and Full no pipe was made, so descriptor 1 is still the one inherited from the
    // test program until it is closed or replaced here.
    if (options.output == Output::Closed) {
        ::close(1);
    } else if (options.output == Output::Full) {
        // Opening /dev/full succeeds and a write to it fails with ENOSPC, which is how a full disk
        // looks to the program.
        const int full = ::open("/dev/full", O_WRONLY);
        if (full < 0 || ::dup2(full, 1) != 1) {
            ::_exit(126);
        }
        ::close(full);
    }
    // Resource limits survive exec, so the limit also binds the loading of the program, not just
    // its later allocations. A negative value means no limit.
    if (options.addressSpaceLimit >= 0) {
        // Soft and hard limit are the same, so a program without privilege cannot raise it again.
        const struct rlimit limit {
            static_cast<rlim_t>(options.addressSpaceLimit),
                static_cast<rlim_t>(options.addressSpaceLimit)
        };
        ::setrlimit(RLIMIT_AS, &limit);
    }
    // A build for another word size runs under its emulator.
    std::vector<char*> argv;
    // The command line grows from the outside in: wrapper, emulator, program, arguments. A wrapper
    // of {unshare, "-pf", "--mount-proc"} gives "unshare -pf --mount-proc PROGRAM ROOT", and
    // argv[0], which execvp starts, is then unshare. The pointers borrow from options and program,
    // which outlive the call.
    for (const auto& arg : options.wrapper) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // The emulator stands directly before the program and behind the wrapper, so the wrapper
    // itself is not run through it.
    if (Emulated()) {
        argv.push_back(const_cast<char*>(XJMAINT_EMULATOR));
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : options.args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

// Reads both descriptors to their ends (a pty reports EIO once the child is gone).
void ReadBoth(int outFd, std::string& output, int errFd, std::string& errors) {
    // Both are watched at once. Reading one to its end before the other could hang: the child
    // would block on the full second pipe and so never close the first.
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* texts[2] = {&output, &errors};
    // poll passes over a negative descriptor, so -1 marks a stream as finished. It also lets the
    // caller hand in -1 for an output that it does not collect, as with Closed and Full, and then
    // the loop runs for the errors alone.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            return;
        }
        for (int k = 0; k < 2; ++k) {
            // Any event counts, not just POLLIN: a hang-up may come with bytes still unread, and
            // the reads go on until one gives nothing.
            if (fds[k].fd >= 0 && fds[k].revents != 0) {
                char buffer[65536];
                const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
                if (n > 0) {
                    texts[k]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // End of file and a read error are treated alike, which is what makes a pty's
                    // EIO an ordinary end.
                    fds[k].fd = -1;
                }
            }
        }
    }
}

// Starts the preview, collects both of its streams, then reaps it. The order is needed: the parent
// closes its copies of the write ends before reading, or the streams would never end, and it reads
// before it waits, or a child with more output than a pipe holds would block and never exit.
Preview RunPreview(const PreviewOptions& options) {
    Preview result;
    // Another user runs a copy that it may reach.
    const std::string program =
        options.uid != 0 ? RunnableByAnyone(XJMAINT_PREVIEW_PATH) : XJMAINT_PREVIEW_PATH;
    // Close-on-exec drops the pipes' own descriptors at exec, while the copies that dup2 makes on
    // 1 and 2 stay open. The preview thus starts without stray descriptors, which would count
    // against a limit on open files.
    int errPipe[2];
    int outPipe[2] = {-1, -1};
    if (::pipe2(errPipe, O_CLOEXEC) != 0 ||
        (options.output == Output::Pipe && ::pipe2(outPipe, O_CLOEXEC) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    // Stays -1 for Closed and Full, where outPipe was never opened; ReadBoth and the close below
    // both allow for that.
    int outFd = -1;
    pid_t child = -1;
    if (options.output == Output::Terminal) {
        // Raw: what the program writes arrives as it is, without LF made CR LF.
        struct termios raw {};
        ::cfmakeraw(&raw);
        // forkpty puts the terminal on the child's descriptors 0, 1 and 2. Standard error is then
        // moved to its pipe below, so the messages stay apart from the report even on a terminal.
        child = ::forkpty(&outFd, nullptr, &raw, nullptr);
    } else {
        child = ::fork();
        outFd = outPipe[0];
    }
    // From here to the exec this is the child. For a terminal there is no outPipe, and descriptor
    // 1 stays what forkpty made it.
    if (child == 0) {
        if (outPipe[1] >= 0) {
            ::dup2(outPipe[1], 1);
        }
        ::dup2(errPipe[1], 2);
        ExecPreview(options, program);
    }
    ::close(errPipe[1]);
    if (outPipe[1] >= 0) {
        ::close(outPipe[1]);
    }
    ReadBoth(outFd, result.output, errPipe[0], result.errors);
    if (outFd >= 0) {
        ::close(outFd);
    }
    ::close(errPipe[0]);
    // wait4 instead of waitpid, since it also hands back the resource usage of this one child.
    // getrusage for children would give the largest of the children reaped so far, and an earlier,
    // bigger run would spoil peakKiB. The test for child > 0 matters as well: after a failed fork,
    // -1 would mean waiting for any child.
    int status = 0;
    struct rusage usage {};
    if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.peakKiB = usage.ru_maxrss;
    }
    return result;
}

// The shorthand for the plain case: the root as the one operand, output to a pipe, a UTF-8 locale,
// and the user who runs the tests.
Preview RunPreview(const HostRoot& root) {
    return RunPreview(PreviewOptions{{root.Dir()}});
}

// Everything about the tree that a run could change: names, bytes, modes, owners, times.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> tree;
    // The iterator gives what lies below the directory, not the directory itself. A file made or
    // removed at the top still shows, as a name more or less in the map.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // lstat, so a symbolic link is recorded as itself. The change time catches a file that was
        // rewritten and then given its old modification time back. The access time is left out on
        // purpose: reading may move it, and both the preview and this function read.
        std::string facts =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
            std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        // Just regular files are opened; opening a FIFO here would wait for a writer.
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            facts += ' ';
            facts.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        tree[entry.path().string()] = facts;
    }
    return tree;
}

// Gives each test a fresh root with the product installed and a CONFIG.SYS whose SET HELP lacks
// the product's directory. A run would therefore change two files, CONFIG.SYS and the still
// missing classes.ini, and a preview of the untouched root exits 1.
class PreviewRun : public ::testing::Test {
  protected:
    void SetUp() override {
        root.InstallProduct();
        root.Write(kConfigPath, "REM boot\r\nSET HELP=C:\\HELP;\r\n");
    }
    HostRoot root;
};

TEST_F(PreviewRun, ShowsTheFindingsAndTheDiffsThenNothingAfterARun) {
    const auto before = Snapshot(root.Dir());
    Preview first = RunPreview(root);
    EXPECT_EQ(first.status, 1);
    // The pieces are looked for one by one, so their order in the report is not checked. In the
    // last one "-1,2 +1,3" counts two old lines (REM and SET HELP) and three new ones: REM, the
    // new SET HELP and the end marker 0x1A, shown as ^Z and without a line end. The CR of the CR
    // LF ends does not appear in the diff's lines.
    for (const char* line : {
             "Boot drive        C:\n",
             "Level profile     C:\\ZORLVL.INI  (drives/C/ZORLVL.INI)\n",
             "  RELEASE         3\n",
             "  PATH            D:\\ZEDUDA  (product drive D:)\n",
             "  COMPONENTS      [BASE][GUI][DOC]  ([GUI] present)\n",
             "Module file       D:\\ZEDUDA\\NETLIB\\XJGMDL10.DLL  "
             "(drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL)  found\n",
             "Installed         yes",
             "A run would exit  0\n",
             "Changes           2 files\n",
             "--- /dev/null\n+++ classes.ini (after a run)\n@@ -0,0 +1,10 @@\n+[Classes]\n",
             "--- drives/C/CONFIG.SYS\n+++ drives/C/CONFIG.SYS (after a run)\n"
             "@@ -1,2 +1,3 @@\n REM boot\n-SET HELP=C:\\HELP;\n+SET "
             "HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\n"
             "+^Z\n\\ No newline at end of file\n",
         }) {
        EXPECT_NE(first.output.find(line), std::string::npos) << line << "\nin\n" << first.output;
    }
    EXPECT_EQ(Snapshot(root.Dir()), before);

    // The real program now does what was foreseen. Without its success the second preview would
    // prove nothing, hence ASSERT.
    ASSERT_EQ(root.RunProgram(), 0);
    Preview second = RunPreview(root);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.output.find("Changes           none\n"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("---"), std::string::npos) << second.output;
}

TEST_F(PreviewRun, SaysWhyARunWouldDoNothing) {
    // Each row breaks one condition of an installed product and leaves the others whole. The
    // expected module path holds ZEDUDA although PATH is just D:\, so what matters here is the
    // drive that PATH names, not its directory.
    const struct {
        const char* name;
        const char* profile; // nullptr: no level profile
        bool module;
        const char* expected;
    } cases[] = {
        {"no profile", nullptr, true, "C:\\ZORLVL.INI  (drives/C/ZORLVL.INI)  missing"},
        {"release 0", "[ZOR_XJ]\nRELEASE=0\nPATH=D:\\\nCOMPONENTS=[GUI]\n", true,
         "RELEASE         0  (none: not installed)"},
        {"no [GUI]", "[ZOR_XJ]\nRELEASE=3\nPATH=D:\\\nCOMPONENTS=[BASE]\n", true,
         "COMPONENTS      [BASE]  ([GUI] missing)"},
        {"no module", "[ZOR_XJ]\nRELEASE=3\nPATH=D:\\\nCOMPONENTS=[GUI]\n", false,
         "(drives/D/ZEDUDA/NETLIB/XJGMDL10.DLL)  missing"},
    };
    for (const auto& c : cases) {
        HostRoot other;
        // An empty SET HELP is a line that a run would edit if the product counted as installed,
        // so "Changes none" shows that the missing condition alone held it back.
        other.Write(kConfigPath, "SET HELP=\r\n");
        // The directory is made in any case, so that "no module" differs from the other rows by
        // the file and not by its whole path.
        other.MakeDir("drives/D/ZEDUDA/NETLIB");
        if (c.profile != nullptr) {
            other.Write("drives/C/ZORLVL.INI", c.profile);
        }
        if (c.module) {
            other.Write(kModulePath, "module");
        }
        Preview p = RunPreview(other);
        EXPECT_EQ(p.status, 0) << c.name;
        EXPECT_NE(p.output.find(c.expected), std::string::npos) << c.name << "\n" << p.output;
        EXPECT_NE(p.output.find("Installed         no"), std::string::npos) << c.name;
        EXPECT_NE(p.output.find("Changes           none"), std::string::npos) << c.name;
    }
}

// The exit statuses, as --help, the README and the manual page give them: 0 nothing would
// change, 1 changes, 2 trouble, 3 a run would fail, also when it would change something.
TEST(PreviewExitStatus, EachOutcomeItsStatus) {
    // Each arrange function starts from an installed root with a CONFIG.SYS that a run would edit,
    // and spoils it in one way. They are lambdas without captures, since the field is a plain
    // function pointer. The NUL case gives its length, 7, because a C string would end at the NUL
    // after SET.
    const struct {
        const char* name;
        void (*arrange)(const HostRoot&);
        const char* under; // the operand, under the root
        bool hold;         // another program holds CONFIG.SYS
        int status;
        const char* line;
    } cases[] = {
        {"up to date", [](const HostRoot& r) { r.RunProgram(); }, "", false, 0,
         "Changes           none\n"},
        {"not installed",
         [](const HostRoot& r) { ::unlink((r.Dir() + "/" + kModulePath).c_str()); }, "", false, 0,
         "Installed         no"},
        {"changes", [](const HostRoot&) {}, "", false, 1, "Changes           2 files\n"},
        {"a root that is not a directory", [](const HostRoot&) {}, "/drives/C/CONFIG.SYS", false, 2,
         ""},
        {"CONFIG.SYS missing",
         [](const HostRoot& r) { ::unlink((r.Dir() + "/" + kConfigPath).c_str()); }, "", false, 3,
         "A run would exit  30: CONFIG.SYS is missing\n"},
        {"CONFIG.SYS missing, the classes up to date",
         [](const HostRoot& r) {
             // The run brings the classes up to date before CONFIG.SYS goes. Nothing is then left
             // to change, and the status must still be 3: a failure foreseen outranks "no
             // changes".
             r.RunProgram();
             ::unlink((r.Dir() + "/" + kConfigPath).c_str());
         },
         "", false, 3, "Changes           none\n"},
        {"CONFIG.SYS read-only", [](const HostRoot& r) { r.SetMode(kConfigPath, 0444); }, "", false,
         3, "A run would exit  30: CONFIG.SYS is read-only"},
        {"CONFIG.SYS holds a NUL byte",
         [](const HostRoot& r) { r.Write(kConfigPath, std::string("SET\0X\r\n", 7)); }, "", false,
         3, "A run would exit  30: CONFIG.SYS holds a NUL byte\n"},
        {"CONFIG.SYS held", [](const HostRoot&) {}, "", true, 3,
         "A run would exit  30: CONFIG.SYS is held open by another program (process "},
    };
    for (const auto& c : cases) {
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, "SET HELP=\r\n");
        c.arrange(root);
        int held = -1;
        if (c.hold) {
            // A flock belongs to the open file, not to the name. Close-on-exec keeps the preview
            // from inheriting the descriptor, so the lock it meets is held by the test program
            // alone.
            held = ::open((root.Dir() + "/" + kConfigPath).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(::flock(held, LOCK_EX), 0);
        }
        Preview p = RunPreview(PreviewOptions{.args = {root.Dir() + c.under}});
        // Closing releases the lock, so it has to wait until the preview has ended.
        if (held >= 0) {
            ::close(held);
        }
        EXPECT_EQ(p.status, c.status) << c.name << "\n" << p.output << p.errors;
        EXPECT_NE(p.output.find(c.line), std::string::npos) << c.name << "\n" << p.output;
    }
}

TEST_F(PreviewRun, ChangesNothingOnATreeItMayOnlyRead) {
    SKIP_UNLESS_ROOT("run the preview as another user");
    // Another user who may read everything and write nothing.
    for (const auto& entry : fs::recursive_directory_iterator(root.Dir())) {
        ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
    ::chmod(root.Dir().c_str(), 0755);
    // Taken after the modes are set, since chmod itself changes the mode and the change time that
    // a snapshot records.
    const auto before = Snapshot(root.Dir());
    // Needs root to become user 1000. RunPreview then starts a copy of the program that this user
    // can reach.
    Preview p = RunPreview(PreviewOptions{.args = {root.Dir()}, .uid = 1000});
    EXPECT_EQ(Snapshot(root.Dir()), before);
    EXPECT_EQ(p.status, 3) << p.output;
    EXPECT_NE(p.output.find("A run would exit  30: CONFIG.SYS is read-only, not a regular "
                            "file, or not writable for you"),
              std::string::npos)
        << p.output;
}

TEST_F(PreviewRun, ChangesNothingOnAReadOnlyMount) {
    SKIP_UNLESS_ROOT("mount");
    // Beside the root and not in it, so the mount point is no part of the tree that is mounted and
    // compared.
    const std::string mountPoint = root.Dir() + "-ro";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    // Two steps, because the first bind mount ignores the read-only flag; the remount sets it on
    // this one view. The tree stays writable under its own name.
    if (::mount(root.Dir().c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
            0) {
        ::umount(mountPoint.c_str());
        ::rmdir(mountPoint.c_str());
        // The cleanup just above also runs when the first mount was the one that failed; its
        // umount then merely fails too.
        GTEST_SKIP() << "cannot make a read-only bind mount here";
    }
    const auto before = Snapshot(root.Dir());
    Preview p = RunPreview(PreviewOptions{.args = {mountPoint}});
    // Unmounted before the checks on the report, so that a failing one leaves nothing mounted when
    // the root is taken down.
    EXPECT_EQ(::umount(mountPoint.c_str()), 0);
    ::rmdir(mountPoint.c_str());
    // Compared under the original name: both names lead to the same files, so a write through the
    // mount would show here.
    EXPECT_EQ(Snapshot(root.Dir()), before);
    EXPECT_NE(p.output.find("A run would exit  30: the boot drive is read-only"), std::string::npos)
        << p.output;
    EXPECT_EQ(p.status, 3) << p.output;
}

TEST_F(PreviewRun, ColourOnlyOnATerminalAndNeverWithNoColorOrADumbTerminal) {
    // Colour takes three things together: a terminal, NO_COLOR unset or empty, and a TERM that is
    // set and not "dumb". Starting from the second row, which has all three, the other rows take
    // one away, except the row with the empty NO_COLOR, which shows that an empty value does not
    // count.
    const struct {
        Output output;
        const char* noColor;
        const char* term;
        bool colour;
    } cases[] = {
        {Output::Pipe, nullptr, "xterm", false},    {Output::Terminal, nullptr, "xterm", true},
        {Output::Terminal, "", "xterm", true},      {Output::Terminal, "1", "xterm", false},
        {Output::Terminal, nullptr, "dumb", false}, {Output::Terminal, nullptr, nullptr, false},
    };
    for (const auto& c : cases) {
        Preview p = RunPreview(PreviewOptions{
            .args = {root.Dir()}, .output = c.output, .noColor = c.noColor, .term = c.term});
        EXPECT_EQ(p.status, 1);
        // A sequence that sets a colour begins with ESC, and host bytes are escaped, so a raw ESC
        // can come from the preview's own colouring alone.
        EXPECT_EQ(p.output.find('\033') != std::string::npos, c.colour)
            << (c.output == Output::Terminal) << " NO_COLOR=" << (c.noColor ? c.noColor : "unset")
            << " TERM=" << (c.term ? c.term : "unset");
    }
}

// Whether the output holds nothing that a terminal obeys but LF, tab and the colour sequences
// that the preview makes itself: no other byte below 0x20, no DEL, no C1 control (a raw byte
// from 0x80 to 0x9F, or U+0080 to U+009F), and nothing but valid UTF-8.
::testing::AssertionResult SafeForATerminal(std::string output) {
    // The preview's own sequences are taken out first, from a copy of the output. An ESC that is
    // still there afterwards did not belong to one of these five and fails below as a control.
    for (const char* own : {"\033[31m", "\033[32m", "\033[36m", "\033[1m", "\033[m"}) {
        for (std::size_t at; (at = output.find(own)) != std::string::npos;) {
            output.erase(at, std::strlen(own));
        }
    }
    for (std::size_t i = 0; i < output.size();) {
        const auto c = static_cast<unsigned char>(output[i]);
        // The lead byte tells the length of the character; 0 stands for a byte from 0x80 to 0xBF,
        // which cannot begin one and is refused below.
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        std::uint32_t point = length == 1 ? c : c & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = i + k < output.size() ? static_cast<unsigned char>(output[i + k]) : 0;
            // Adds six bits for each following byte. For C3 A9 the lead byte leaves 3, and 3 << 6
            // | 0x29 gives 0xE9, the accented e.
            point = (next & 0xC0) == 0x80 ? point << 6 | (next & 0x3F) : 0;
        }
        const bool control = point < 0x20 && point != '\n' && point != '\t';
        // Nor anything that hides or moves the text around it, or breaks its line.
        const bool hiding = (point >= 0x200B && point <= 0x200F) ||
                            (point >= 0x2028 && point <= 0x202E) ||
                            (point >= 0x2060 && point <= 0x206F) || point == 0xFEFF;
        // One range takes in DEL (0x7F) and the C1 controls (0x80 to 0x9F), here as code points,
        // so C1 written as two bytes of UTF-8 is caught too.
        if (length == 0 || control || hiding || (point >= 0x7F && point <= 0x9F)) {
            // Shows up to 80 bytes of context before the fault and 160 in all: for a fault at 100,
            // the text from 20 to 179.
            return ::testing::AssertionFailure()
                   << "byte " << static_cast<int>(c) << " at " << i << " in\n"
                   << output.substr(i >= 80 ? i - 80 : 0, 160);
        }
        i += length;
    }
    return ::testing::AssertionSuccess();
}

TEST(PreviewEscapes, NoByteFromTheHostReachesTheTerminalRaw) {
    // Every byte from 0x01 to 0xFF in the profile's values, in CONFIG.SYS, and in the name of
    // the host root's directory ('/' aside).
    std::string bytes;
    // NUL is left out because it cannot stand in a path, and in CONFIG.SYS it would make the run
    // fail with 30 before there was a diff to look at.
    for (int c = 1; c < 256; ++c) {
        bytes += static_cast<char>(c);
    }
    std::string value = bytes;
    // A line feed would end the profile's line and turn the remaining bytes into a line of their
    // own.
    value.erase(value.find('\n'), 1);
    std::string name = bytes;
    // A slash would split the name into two directories. The 254 bytes that remain just fit the
    // limit of 255 that Linux file systems commonly set for a name.
    name.erase(name.find('/'), 1);
    HostRoot tmp;
    const std::string dir = name + "/";
    tmp.Write(dir + "drives/C/ZORLVL.INI", "[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\" + value +
                                               "\r\nCOMPONENTS=[GUI]" + value + "\r\n");
    tmp.Write(dir + kModulePath, "module");
    tmp.Write(dir + kConfigPath, "SET HELP=C:\\HELP;\r\nREM " + bytes + "\r\n");
    for (bool terminal : {false, true}) {
        Preview p =
            RunPreview(PreviewOptions{.args = {tmp.Dir() + "/" + name},
                                      .output = terminal ? Output::Terminal : Output::Pipe});
        EXPECT_EQ(p.status, 1) << p.output;
        // On a pipe not even the preview's own colours may bring an ESC; on a terminal they must,
        // which shows that the terminal case really was one.
        EXPECT_EQ(p.output.find('\033') != std::string::npos, terminal);
        EXPECT_NE(p.output.find("+SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;"), std::string::npos)
            << p.output;
        // The value begins with the bytes 0x01 and 0x02, so ^A^B right behind [GUI] shows that
        // they were escaped and not dropped.
        EXPECT_NE(p.output.find("COMPONENTS      [GUI]^A^B"), std::string::npos) << p.output;
        EXPECT_TRUE(SafeForATerminal(p.output)) << (terminal ? "terminal" : "pipe");
    }
}

// Whether the locale is installed here.
bool HaveLocale(const char* name) {
    // newlocale builds a locale object to try the name out, without switching the test program's
    // own locale as setlocale would.
    const locale_t locale = ::newlocale(LC_CTYPE_MASK, name, nullptr);
    if (locale == nullptr) {
        return false;
    }
    ::freelocale(locale);
    return true;
}

// A line that a bidirectional override turns around, a name with a zero-width space in it,
// and an accented letter: in the findings, the diff, the host root's path and a message.
TEST(PreviewEscapes, NothingShownPassesForOtherText) {
    // The UTF-8 bytes of U+202E, U+200B and U+2066. In the report each is expected byte by byte,
    // U+202E as ^<E2>^<80>^<AE>, even where the locale takes UTF-8.
    const std::string rlo = "\xE2\x80\xAE";
    const std::string zwsp = "\xE2\x80\x8B";
    const std::string lri = "\xE2\x81\xA6";
    HostRoot tmp;
    const std::string dir = "host" + rlo + "toor/";
    tmp.Write(dir + "drives/C/ZORLVL.INI",
              "[ZOR_XJ]\r\nRELEASE=3\r\nPATH=D:\\ZEDUDA\r\nCOMPONENTS=[GUI]" + lri + "\r\n");
    tmp.Write(dir + kModulePath, "module");
    // The name with the zero-width space looks like HELP but is another variable. The expected
    // lines show it as unchanged context, with a space in front; the edit belongs to the real SET
    // HELP at the end.
    tmp.Write(dir + kConfigPath, "REM " + rlo + ";TOOR\\:C=PLEH TES\r\nSET HE" + zwsp +
                                     "LP=C:\\OLD;\r\nREM caf\xC3\xA9\r\nSET HELP=C:\\HELP;\r\n");
    // Three ways to end up without UTF-8: the C locale, no LANG at all, and a locale that does not
    // exist and so cannot be set. The accented letter must be escaped in these three.
    const struct {
        const char* lang;
        bool utf8; // whether the locale takes UTF-8, and so the accented letter stands
    } cases[] = {{"C.UTF-8", true}, {"C", false}, {nullptr, false}, {"xx_XX.UTF-8", false}};
    for (const auto& c : cases) {
        const std::string lang = c.lang == nullptr ? "unset" : c.lang;
        // A failure and not a skip: without this locale the test would pass without having looked
        // at the one case where UTF-8 may stand raw.
        if (c.utf8 && !HaveLocale(c.lang)) {
            ADD_FAILURE() << "no " << lang << " locale here to see the report for it";
            continue;
        }
        for (bool terminal : {false, true}) {
            Preview p =
                RunPreview(PreviewOptions{.args = {tmp.Dir() + "/" + dir},
                                          .output = terminal ? Output::Terminal : Output::Pipe,
                                          .noColor = "1",
                                          .lang = c.lang});
            EXPECT_EQ(p.status, 1) << lang << "\n" << p.errors;
            // NO_COLOR is set for these runs, so that on a terminal no colour sequence splits the
            // expected lines and the same texts serve for both outputs.
            for (const std::string& line : {
                     std::string("host^<E2>^<80>^<AE>toor"),
                     std::string("  COMPONENTS      [GUI]^<E2>^<81>^<A6>  ([GUI] present)\n"),
                     std::string("\n REM ^<E2>^<80>^<AE>;TOOR\\:C=PLEH TES\n"),
                     std::string("\n SET HE^<E2>^<80>^<8B>LP=C:\\OLD;\n"),
                     std::string(c.utf8 ? "\n REM caf\xC3\xA9\n" : "\n REM caf^<C3>^<A9>\n"),
                 }) {
                EXPECT_NE(p.output.find(line), std::string::npos)
                    << lang << ": " << line << "\nin\n"
                    << p.output;
            }
            EXPECT_TRUE(SafeForATerminal(p.output)) << lang;
            if (!c.utf8) {
                // Without UTF-8 the whole report must be plain ASCII. The cast is needed where
                // char is signed: 0xE9 would be -23 there and pass as small.
                EXPECT_EQ(
                    std::count_if(p.output.begin(), p.output.end(),
                                  [](char b) { return static_cast<unsigned char>(b) > 0x7E; }),
                    0)
                    << lang << "\n"
                    << p.output;
            }
        }
        // The message about a wrong operand goes to standard error and repeats the operand, so it
        // has to be escaped like the report.
        Preview mistake =
            RunPreview(PreviewOptions{.args = {tmp.Dir() + "/" + rlo + "missing"}, .lang = c.lang});
        EXPECT_EQ(mistake.status, 2);
        EXPECT_NE(mistake.errors.find("/^<E2>^<80>^<AE>missing: No such file or directory\n"),
                  std::string::npos)
            << lang << "\n"
            << mistake.errors;
    }
}

// Whether patch(1) is here, for the tests that apply the preview's patches.
bool HavePatch() {
    // The shell gives 127 when there is no such command, so a missing patch(1) reads as false.
    return std::system("patch --version >/dev/null 2>&1") == 0;
}

// What --patch writes, applied by patch(1) to a copy of the host root, leaves exactly what a
// run leaves: CR LF, lone CRs, the Ctrl-Z end marker and bytes that are escaped on a terminal.
TEST(PreviewPatch, AppliedByPatchItLeavesWhatARunLeaves) {
    if (!HavePatch()) {
        GTEST_SKIP() << "no patch(1) here (Debian: patch)";
    }
    const struct {
        const char* name;
        std::string config;
        const char* classes; // nullptr: none yet
    } cases[] = {
        {"CR LF, the end marker added", "REM boot\r\nSET HELP=C:\\HELP;\r\n", nullptr},
        {"the end marker kept, a lone CR, a control, an override",
         "REM a\rb\x1B[31m\xE2\x80\xAE\x9B\r\nSET HELP=C:\\HELP;\r\nREM \xE9t\xE9\r\n\x1A",
         "[Classes]\r\nXJDisk=old\r\nOther=module\r\n"},
        {"no line end at the end, no SET HELP", "REM one\r\nREM two", "[Classes]\nA=b"},
    };
    for (const auto& c : cases) {
        HostRoot root;
        HostRoot copy;
        // Two equal roots: the patch is applied to copy, the real program runs on root, and
        // afterwards they must be the same byte for byte.
        for (const HostRoot* r : {&root, &copy}) {
            r->InstallProduct();
            r->Write(kConfigPath, c.config);
            if (c.classes != nullptr) {
                r->Write("classes.ini", c.classes);
            }
        }
        Preview p = RunPreview(PreviewOptions{.args = {"--patch", root.Dir()}});
        ASSERT_EQ(p.status, 1) << c.name << "\n" << p.errors;
        EXPECT_EQ(p.errors, "") << c.name;
        // rfind with position 0 tests the beginning of the text: the patch starts with its first
        // file header, with no report before it.
        EXPECT_EQ(p.output.rfind("--- ", 0), 0u) << c.name << "\n" << p.output;
        copy.Write("patch.diff", p.output);
        // -p0 keeps the paths as the diff names them, such as drives/C/CONFIG.SYS, and -d makes
        // them relative to the copy. The shell opens the patch file before patch(1) changes
        // directory, so that path is given in full. --batch keeps patch(1) from asking questions,
        // which would stall the test.
        const std::string apply =
            "patch --batch --silent -d '" + copy.Dir() + "' -p0 <'" + copy.Dir() + "/patch.diff'";
        ASSERT_EQ(std::system(apply.c_str()), 0) << c.name << "\n" << p.output;
        ::unlink((copy.Dir() + "/patch.diff").c_str());

        ASSERT_EQ(root.RunProgram(), 0) << c.name;
        for (const char* path : {kConfigPath, "classes.ini"}) {
            // Read gives the raw bytes, so a lost CR or a missing end marker would show here.
            EXPECT_EQ(copy.Read(path), root.Read(path)) << c.name << ": " << path;
        }
        // patch(1) left nothing of its own: no .orig, no .rej.
        EXPECT_EQ(copy.List("."), root.List(".")) << c.name;
        EXPECT_EQ(copy.List("drives/C"), root.List("drives/C")) << c.name;
        // And after the run, nothing to patch.
        Preview after = RunPreview(PreviewOptions{.args = {"--patch", root.Dir()}});
        EXPECT_EQ(after.status, 0) << c.name;
        EXPECT_EQ(after.output, "") << c.name;
    }
}

// Unescaped bytes are for a pipe or a file: on a terminal they could be taken for its controls.
TEST_F(PreviewRun, APatchIsNotWrittenToATerminal) {
    // The sequence would set the window title of a terminal that got it raw. The output has to be
    // empty: the refusal comes before the first byte of the patch, not in the middle of it.
    root.Write(kConfigPath, "REM \x1B]0;title\x07\r\nSET HELP=\r\n");
    Preview p =
        RunPreview(PreviewOptions{.args = {"--patch", root.Dir()}, .output = Output::Terminal});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.output, "");
    EXPECT_EQ(p.errors, "xjmaint-preview: --patch writes the host's bytes unescaped, which a "
                        "terminal could take for its controls: send it to a pipe or a file\n");
}

// Whether the memory that the preview's process holds is its own: not with a sanitizer's
// runtime, nor under an emulator.
bool MemoryIsItsOwn() {
    return !Sanitized() && !Emulated();
}

// A class registry of many lines, most of them alike, which a run changes all over: it drops
// every line of a class that it registers afresh.
std::string CrowdedRegistry(int pairs) {
    // Gives 1 + 2 * pairs lines. For two pairs: [Classes], XJDisk, Other0, XJDisk, Other1. The
    // number behind Other repeats after seven, so many lines are equal and a diff has many ways to
    // match them.
    std::string text = "[Classes]\n";
    for (int i = 0; i < pairs; ++i) {
        text += "XJDisk=xjdesk\nOther" + std::to_string(i % 7) + "=module\n";
    }
    return text;
}

TEST(PreviewMemory, InProportionToTheFiles) {
    if (!MemoryIsItsOwn()) {
        GTEST_SKIP() << "the sanitizer or the emulator holds memory of its own";
    }
    HostRoot root;
    root.InstallProduct();
    const int pairs = 80000;
    const std::string registry = CrowdedRegistry(pairs);
    std::string config;
    for (int i = 0; i < 50000; ++i) {
        config += "REM line " + std::to_string(i % 13) + "\r\n";
    }
    // The one line that a run edits stands behind 50000 lines that stay, so the diff has to pass
    // over a long equal beginning.
    config += "SET HELP=C:\\HELP;\r\n";
    root.Write("classes.ini", registry);
    root.Write(kConfigPath, config);
    Preview p = RunPreview(root);
    ASSERT_EQ(p.status, 1) << p.errors;
    // Every line of the class goes, and the class comes back once with the others.
    const std::string hunk = "@@ -1," + std::to_string(1 + 2 * pairs) + " +1," +
                             std::to_string(1 + pairs + 9) + " @@\n [Classes]\n-XJDisk=xjdesk\n";
    EXPECT_NE(p.output.find(hunk), std::string::npos) << p.output.substr(0, 2000);
    // The two files come to about 2.85 million bytes, so the peak must stay below about 22.8
    // million. A table of old against new lines for the registry alone would have nearly 13
    // thousand million cells, so a diff that kept one could not pass.
    const long files = static_cast<long>(registry.size() + config.size());
    EXPECT_LT(p.peakKiB * 1024, 8 * files) << p.peakKiB << " KiB for " << files << " bytes";
}

TEST(PreviewMemory, RunningOutIsTroubleWithAMessage) {
    if (!MemoryIsItsOwn()) {
        GTEST_SKIP() << "an address space limit would bind the emulator or the sanitizer";
    }
    HostRoot root;
    root.InstallProduct();
    root.Write(kConfigPath, "SET HELP=\r\n");
    std::string registry = "[Classes]\nXJDisk=old\n";
    // About a million bytes in 250000 short lines: what is kept for each line then weighs more
    // than the text itself.
    for (int i = 0; i < 250000; ++i) {
        registry += "A=b\n";
    }
    root.Write("classes.ini", registry);
    // From too little for the preview's own files to enough for everything: whatever runs
    // out, the preview ends with a status.
    bool diffRanOut = false;
    // Thirteen limits, from 4 to 40 MiB; the shift by 20 turns MiB into bytes.
    for (long mib = 4; mib <= 40; mib += 3) {
        Preview p =
            RunPreview(PreviewOptions{.args = {root.Dir()}, .addressSpaceLimit = mib << 20});
        // A signal would mean that the preview crashed or aborted when an allocation failed. The
        // next check also rules out the 126 and 127 of ExecPreview.
        ASSERT_EQ(p.signal, 0) << mib << " MiB: " << p.errors;
        ASSERT_TRUE(p.status >= 0 && p.status <= 3) << mib << " MiB";
        if (p.status == 2) {
            EXPECT_NE(p.errors.find("out of memory"), std::string::npos)
                << mib << " MiB: " << p.errors;
            diffRanOut =
                diffRanOut || p.errors.find("for the diff of classes.ini") != std::string::npos;
        }
    }
    // At least one limit has to run out within the diff itself; otherwise the steps have missed
    // that path and need to be moved.
    EXPECT_TRUE(diffRanOut);
}

TEST(PreviewOptions, HelpAndVersion) {
    for (const char* option : {"--help", "-h"}) {
        // The operand names no directory, and the status is 0 all the same: the help is given
        // before the operand is looked at.
        Preview help = RunPreview(PreviewOptions{.args = {option, "/nonexistent"}});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.output.rfind("Usage: xjmaint-preview [OPTION] [--] [HOSTROOT]\n", 0), 0u);
        EXPECT_EQ(help.errors, "");
    }
    Preview version = RunPreview(PreviewOptions{.args = {"--version"}});
    EXPECT_EQ(version.status, 0);
    // As GNU programs show it: the program, its package and version, the copyright and licence.
    EXPECT_EQ(version.output, "xjmaint-preview (xjmaint) " XJMAINT_VERSION "\n"
                              "Copyright (c) 2026 the xjmaint authors\n"
                              "License MIT: <https://opensource.org/licenses/MIT>\n"
                              "This is free software: you are free to change and redistribute it.\n"
                              "There is NO WARRANTY, to the extent permitted by law.\n");
}

TEST(PreviewOptions, AMistakeIsNamedInOneLineThenTheUsageHint) {
    HostRoot root;
    root.Write("file", "not a directory");
    const std::string file = root.Dir() + "/file";
    // Behind "--" an argument that looks like an option is an operand: {"--", "--help"} looks for
    // a directory of that name, and "--version" after a root is one operand too many.
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"-x"}, "unknown option '-x'"},
        {{"--help=yes"}, "option '--help' takes no argument"},
        {{"/nonexistent/host/root"}, "/nonexistent/host/root: No such file or directory"},
        {{file}, file + ": Not a directory"},
        {{"a", "b"}, "extra operand 'b'"},
        {{".", "OTHER"}, "extra operand 'OTHER'"},
        {{"--", "--help"}, "--help: No such file or directory"},
        {{"--", root.Dir(), "--version"}, "extra operand '--version'"},
        {{""}, "the host root is an empty name: name a directory, '.' for the current one"},
        {{"--", ""}, "the host root is an empty name: name a directory, '.' for the current one"},
    };
    for (const auto& c : cases) {
        Preview p = RunPreview(PreviewOptions{.args = c.args});
        EXPECT_EQ(p.status, 2) << c.problem;
        EXPECT_EQ(p.output, "") << c.problem;
        // The whole of standard error is compared, so a second message or a stray line fails the
        // test as well.
        EXPECT_EQ(p.errors, "xjmaint-preview: " + c.problem +
                                "\nTry 'xjmaint-preview --help' for more information.\n");
    }
}

TEST_F(PreviewRun, AnOperandBehindTwoDashesIsTheHostRoot) {
    Preview p = RunPreview(PreviewOptions{.args = {"--", root.Dir()}});
    EXPECT_EQ(p.status, 1) << p.errors;
    EXPECT_NE(p.output.find("Changes           2 files\n"), std::string::npos) << p.output;
}

TEST_F(PreviewRun, AReportThatCannotBeWrittenIsTrouble) {
    // Help and version are here along with the report, since a caller must learn of their loss
    // too. The errors still arrive, as standard error has a pipe of its own. For a root with
    // changes, status 2 must win over 1.
    const struct {
        Output output;
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {Output::Closed, {root.Dir()}, "xjmaint-preview: standard output is closed\n"},
        {Output::Closed, {"--help"}, "xjmaint-preview: standard output is closed\n"},
        {Output::Full, {root.Dir()}, "xjmaint-preview: write error: No space left on device\n"},
        {Output::Full, {"--version"}, "xjmaint-preview: write error: No space left on device\n"},
    };
    const auto before = Snapshot(root.Dir());
    for (const auto& c : cases) {
        Preview p = RunPreview(PreviewOptions{.args = c.args, .output = c.output});
        EXPECT_EQ(p.status, 2) << c.args[0] << " " << c.error;
        EXPECT_EQ(p.errors, c.error);
    }
    EXPECT_EQ(Snapshot(root.Dir()), before);
}

// The common mistakes named by their cause, each in one line, not by what they end in.
TEST(PreviewCauses, EachMistakeIsNamedInOneLine) {
    // Here arrange starts from an empty root, unlike in the test of the exit statuses, so a case
    // that needs the product installs it itself.
    const struct {
        const char* name;
        void (*arrange)(const HostRoot&);
        const char* line;
    } cases[] = {
        {"the wrong directory", [](const HostRoot& r) { r.Write("notes.txt", "x"); },
         "Host root         no drives/ directory here: not a host root (the wrong directory?)\n"},
        {"no boot drive", [](const HostRoot& r) { r.MakeDir("drives/D"); },
         "Boot drive        C:, but there is no drives/C\n"},
        {"host.ini names a missing drive",
         [](const HostRoot& r) {
             r.InstallProduct();
             r.Write("host.ini", "[Host]\nBootDrive=E\n");
         },
         "Boot drive        E:  (host.ini), but there is no drives/E\n"},
        {"host.ini cannot be read",
         [](const HostRoot& r) {
             r.InstallProduct();
             // A directory in the file's place cannot be read as a file by anyone, not even by
             // root, whom mode bits would not stop.
             r.MakeDir("host.ini");
         },
         "Boot drive        none: host.ini cannot be read (it is not a regular file, or not "
         "readable for you), so no drive is the boot drive on a guess\n"},
        {"no product drive",
         [](const HostRoot& r) {
             r.InstallProduct();
             r.Write("drives/C/ZORLVL.INI",
                     "[ZOR_XJ]\nRELEASE=3\nPATH=E:\\ZEDUDA\nCOMPONENTS=[GUI]\n");
         },
         "  PATH            E:\\ZEDUDA  (product drive E:, but there is no drives/E)\n"},
        {"classes.ini read-only",
         [](const HostRoot& r) {
             r.InstallProduct();
             r.Write("classes.ini", "[Classes]\n");
             r.SetMode("classes.ini", 0444);
         },
         "Installed         yes, but a run leaves the classes as they are: classes.ini is "
         "read-only, not a regular file, or not readable and writable for you; that alone still "
         "exits 0\n"},
        {"classes.ini not a file",
         [](const HostRoot& r) {
             r.InstallProduct();
             r.MakeDir("classes.ini");
         },
         "Installed         yes, but a run leaves the classes as they are: classes.ini is "
         "read-only, not a regular file"},
    };
    for (const auto& c : cases) {
        HostRoot root;
        c.arrange(root);
        // The case without a boot drive must stay without drives/C, so CONFIG.SYS is written just
        // where the directory already exists.
        if (root.Exists("drives/C")) {
            root.Write(kConfigPath, "SET HELP=\r\n");
        }
        Preview p = RunPreview(PreviewOptions{.args = {root.Dir()}});
        EXPECT_NE(p.output.find(c.line), std::string::npos) << c.name << "\n" << p.output;
        // These are findings about the host root, not trouble of the preview's own, so the status
        // must not be 2.
        EXPECT_NE(p.status, 2) << c.name << "\n" << p.errors;
    }
}

TEST(PreviewCauses, ARegistryHeldByAnotherIsNamedWithItsHolder) {
    // The lock may lie on the file or on the root directory itself; the same finding is expected
    // for both, with the process that holds it.
    for (const char* held : {"classes.ini", "."}) {
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, "SET HELP=\r\n");
        root.Write("classes.ini", "[Classes]\n");
        LockHolder holder(root.Dir() + "/" + held, LOCK_EX);
        Preview p = RunPreview(PreviewOptions{.args = {root.Dir()}});
        EXPECT_NE(p.output.find("Installed         yes, but a run leaves the classes as they "
                                "are: another program holds classes.ini or the host root "
                                "(process " +
                                std::to_string(holder.Pid()) + ")"),
                  std::string::npos)
            << held << "\n"
            << p.output;
        EXPECT_EQ(p.status, 1) << held; // CONFIG.SYS would still change
    }
}

// What a run would meet without writing is foreseen, and the run then meets it: the preview
// says "would exit 29" and why, and exits 3; the run exits 29 and keeps the file.
struct Foreseen {
    // Does two jobs: the test's body picks the arrangement by this text, and the test's own name
    // is made from it. Renaming one here means changing the comparison there.
    const char* name;
    const char* line;
};

class PreviewForesees : public ::testing::TestWithParam<Foreseen> {
  protected:
    // Asks the preview first and then lets the real program run as the same user on the same tree,
    // so that forecast and fact can be compared. The caller must have arranged the obstacle, and
    // must leave it in place until this returns.
    void Check(const HostRoot& root, unsigned uid) {
        const Foreseen& c = GetParam();
        Preview p = RunPreview(PreviewOptions{.args = {root.Dir()}, .uid = uid});
        EXPECT_EQ(p.status, 3) << p.output << p.errors;
        EXPECT_NE(p.output.find(std::string("A run would exit  29: ") + c.line), std::string::npos)
            << p.output;
        const std::string before = root.Read(kConfigPath).value_or("");
        GuardedOptions options;
        if (uid != 0) {
            options.uid = static_cast<int>(uid);
            options.gid = static_cast<int>(uid);
        }
        GuardedResult r = RunGuarded(root, options);
        EXPECT_TRUE(r.exited && r.status == 29) << Describe(r);
        EXPECT_EQ(root.Read(kConfigPath), before);
        // Exactly the two files that were there before: the failed run left no half-made new file
        // behind.
        EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS ZORLVL.INI");
    }
};

constexpr unsigned kUser = 1000;

// A tree of the user's, but CONFIG.SYS's owner or group is not theirs to give.
void GiveToUser(const HostRoot& root) {
    // The root's directory comes first and by itself, as the iterator gives just what lies below
    // it. lchown changes a symbolic link itself and not the file it points to.
    ASSERT_EQ(::lchown(root.Dir().c_str(), kUser, kUser), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root.Dir())) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
    }
}

TEST_P(PreviewForesees, WhatTheRunThenMeets) {
    SKIP_UNLESS_ROOT("arrange what a run cannot do");
    const std::string name = GetParam().name;
    if (name == "owner" || name == "group" || name == "security attribute") {
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, "SET HELP=\r\n");
        root.Write("classes.ini", kProductRegistry);
        GiveToUser(root);
        const std::string config = root.Dir() + "/" + kConfigPath;
        if (name == "security attribute") {
            // Setting an attribute in the security namespace takes privilege, so the user's run
            // cannot carry it over to a new file. The 7 is the length of "by root" without the
            // closing NUL.
            ASSERT_EQ(::setxattr(config.c_str(), "security.xjmaint-test", "by root", 7, 0), 0)
                << std::strerror(errno);
        } else {
            // For "owner" the file becomes 1234:1000, for "group" 1000:5678; just one of the two
            // is foreign each time. It has to come after GiveToUser, which would otherwise take it
            // back.
            ASSERT_EQ(::chown(config.c_str(), name == "owner" ? 1234 : kUser,
                              name == "owner" ? kUser : 5678),
                      0);
            // Writable for everyone, so that the run gets past the check for a CONFIG.SYS that it
            // may not write, which is exit 30, and meets the obstacle of exit 29.
            ASSERT_EQ(::chmod(config.c_str(), 0666), 0);
        }
        Check(root, kUser);
    } else if (name == "mount point") {
        if (Emulated()) {
            GTEST_SKIP() << "the emulator does not pass on the mount id that tells a mount point";
        }
        HostRoot root;
        root.InstallProduct();
        root.Write(kConfigPath, "SET HELP=\r\n");
        root.Write("classes.ini", kProductRegistry);
        // Lies at the top of the root and not beside CONFIG.SYS, because Check expects exactly two
        // names in drives/C.
        root.Write("CONFIG.REAL", "SET HELP=\r\n");
        const std::string config = root.Dir() + "/" + kConfigPath;
        // A file that is a mount point can be written to, but another file cannot be renamed over
        // it, and this holds for root too.
        ASSERT_EQ(::mount((root.Dir() + "/CONFIG.REAL").c_str(), config.c_str(), nullptr, MS_BIND,
                          nullptr),
                  0)
            << std::strerror(errno);
        Check(root, 0);
        ::umount(config.c_str());
    } else {
        // The append-only attribute needs a file system that knows it, so this case brings an ext4
        // volume of its own.
        Volume volume(VolumeKind::Ext4);
        SKIP_UNLESS_MOUNTED(volume);
        HostRoot root(volume.Dir());
        root.InstallProduct();
        root.Write(kConfigPath, "SET HELP=\r\n");
        root.Write("classes.ini", kProductRegistry);
        const std::string drive = root.Dir() + "/drives/C";
        // In an append-only directory new files can be made, but none renamed or removed, not even
        // by root.
        ASSERT_TRUE(RunCommand({"chattr", "+a", drive}, 20000).Status(0));
        Check(root, 0);
        // Taken off again, or the files in the directory could not be removed when the root is
        // cleaned up.
        ASSERT_TRUE(RunCommand({"chattr", "-a", drive}, 20000).Status(0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PreviewForesees,
    ::testing::Values(
        Foreseen{"owner", "CONFIG.SYS belongs to another user, to whom a run that is not root "
                          "cannot give its new file"},
        Foreseen{"group", "CONFIG.SYS's group is one you are not in"},
        Foreseen{"security attribute", "CONFIG.SYS has an extended attribute that only a "
                                       "privileged user may set"},
        Foreseen{"mount point", "CONFIG.SYS is a mount point"},
        Foreseen{"append-only directory", "the boot drive's root directory is append-only"}),
    [](const auto& info) {
        // GoogleTest does not take spaces or hyphens in a test's name: "append-only directory"
        // becomes "append_only_directory".
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A hold by another program, seen on every file system: the table of locks names a file by
// its file system's device, which on Btrfs is not the subvolume's that the file's own state
// gives. A held CONFIG.SYS is a run's exit 30; a held classes.ini leaves the classes alone.
class PreviewSeesHolds : public ::testing::TestWithParam<VolumeKind> {};

TEST_P(PreviewSeesHolds, WhereTheRunThenMeetsThem) {
    HostRoot made;
    MakeInstalledRoot(made);
    // On an overlay the files lie in its lower layer, as an image's do.
    Volume volume(GetParam(), [&](const std::string& lower) {
        fs::copy(made.Dir(), lower, fs::copy_options::recursive);
    });
    SKIP_UNLESS_MOUNTED(volume);
    // Copying into the mounted overlay would put the files into its upper layer, so the overlay
    // gets them through the callback above instead.
    if (GetParam() != VolumeKind::Overlay) {
        fs::copy(made.Dir(), volume.Dir(), fs::copy_options::recursive);
    }
    HostRoot root(volume.Dir(), HostRoot::Adopt{});
    // The order counts, as both rounds share one root. With CONFIG.SYS held the run exits 30 and
    // changes nothing, so the second round still finds the old CONFIG.SYS and status 1. The other
    // way round, the first run would already have edited it.
    for (const char* held : {kConfigPath, "classes.ini"}) {
        const bool config = std::string(held) == kConfigPath;
        LockHolder holder(root.Dir() + "/" + held, LOCK_EX);
        const std::string process = "(process " + std::to_string(holder.Pid()) + ")";
        Preview p = RunPreview(root);
        EXPECT_EQ(p.status, config ? 3 : 1) << held << "\n" << p.output << p.errors;
        EXPECT_NE(
            p.output.find(config ? "A run would exit  30: CONFIG.SYS is held open by another "
                                   "program " +
                                       process
                                 : "another program holds classes.ini or the host root " + process),
            std::string::npos)
            << held << "\n"
            << p.output;
        // Read before the run, to show afterwards that a held classes.ini was left as it was while
        // CONFIG.SYS was still edited.
        const auto registry = root.Read("classes.ini");
        GuardedResult r = RunGuarded(root);
        EXPECT_TRUE(Ran(r, config ? 30 : 0)) << held << ": " << Describe(r);
        EXPECT_EQ(root.Read(kConfigPath), config ? kConfigBefore : kConfigAfter) << held;
        if (!config) {
            EXPECT_EQ(root.Read("classes.ini"), registry);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, PreviewSeesHolds,
                         ::testing::Values(VolumeKind::Ext4, VolumeKind::Ext4SmallInodes,
                                           VolumeKind::Xfs, VolumeKind::Btrfs, VolumeKind::Fat,
                                           VolumeKind::Tmpfs, VolumeKind::Overlay),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// Where a tool of the system is, or "".
std::string Tool(const std::string& name) {
    // Fixed directories instead of PATH, since an ordinary user's PATH may lack the sbin ones.
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        if (::access((dir + name).c_str(), X_OK) == 0) {
            return dir + name;
        }
    }
    return "";
}

// In a PID namespace of its own, the table of locks leaves out the holders outside it: the
// preview cannot tell whether a file is held, and says so instead of a clean answer.
TEST(PreviewSeesHoldsInANamespace, NotTheHoldersOutsideIt) {
    SKIP_UNLESS_ROOT("make a PID namespace");
    const std::string unshare = Tool("unshare");
    // Tries it out with a harmless command: whether a namespace can be made depends on the machine
    // and its rights, not just on the tool being there. --mount-proc gives the namespace a /proc
    // of its own, without which the outer processes would still be seen.
    if (unshare.empty() || !RunCommand({unshare, "-pf", "--mount-proc", "true"}, 20000).Status(0)) {
        GTEST_SKIP() << "no PID namespace can be made here (unshare -pf --mount-proc)";
    }
    HostRoot root;
    MakeInstalledRoot(root);
    // The holder lives outside the namespace that the preview is about to enter.
    LockHolder holder(root.Dir() + "/" + kConfigPath, LOCK_EX);
    Preview p = RunPreview(
        PreviewOptions{.args = {root.Dir()}, .wrapper = {unshare, "-pf", "--mount-proc"}});
    EXPECT_EQ(p.status, 1) << p.output << p.errors;
    EXPECT_NE(p.output.find("A run would exit  0, unless another program holds a file\n"),
              std::string::npos)
        << p.output;
    EXPECT_NE(p.output.find("Locks             whether another program holds drives/C/CONFIG.SYS "
                            "cannot be told here (the table of locks shows only the processes "
                            "of this PID namespace)\n"),
              std::string::npos)
        << p.output;
    // Run outside the namespace, the program meets the lock that the preview could not see, which
    // is why the preview's "exit 0" has to carry its reservation.
    GuardedResult r = RunGuarded(root);
    EXPECT_TRUE(Ran(r, 30)) << Describe(r);
}

// What the preview's own process runs short of is its trouble: exit 2 and a message, never a
// finding about the host root ("too large for memory", "no drives/C", "ZORLVL.INI missing").
// Limits from too few for the preview to enough for everything; a run under the same limit
// survives where the preview's report is not trouble.
TEST(PreviewShortOfItsOwn, IsTroubleNotAFinding) {
    if (Sanitized() || Emulated()) {
        GTEST_SKIP() << "a limit would bind the emulator or the sanitizer";
    }
    const std::string prlimit = Tool("prlimit");
    if (prlimit.empty()) {
        GTEST_SKIP() << "prlimit is not installed (util-linux)";
    }
    // Memory goes from 8 to 48 MiB in steps of 4, descriptors from 3 to 12 one by one. With a
    // limit of 3 just the standard streams fit, and the first file that the preview tries to open
    // is refused.
    const struct {
        const char* name;
        const char* option;
        long first, last, step;
        const char* error;
    } cases[] = {
        {"memory", "--data=", 8L << 20, 48L << 20, 4L << 20,
         "xjmaint-preview: out of memory: what a run would do cannot be told\n"},
        {"descriptors", "--nofile=", 3, 12, 1,
         "xjmaint-preview: too many open files: what a run would do cannot be told\n"},
    };
    // A CONFIG.SYS of 8 MiB, which a run edits.
    std::string config = kConfigBefore;
    while (config.size() < (8u << 20)) {
        config += "REM a line of the boot configuration\r\n";
    }
    for (const auto& c : cases) {
        bool troubled = false;
        bool foreseen = false;
        for (long limit = c.first; limit <= c.last; limit += c.step) {
            // A new root for each limit, since a run that succeeds edits the files and would leave
            // the next preview nothing to report.
            HostRoot root;
            MakeInstalledRoot(root);
            root.Write(kConfigPath, config);
            const std::vector<std::string> wrapper = {prlimit, c.option + std::to_string(limit)};
            Preview p = RunPreview(PreviewOptions{.args = {root.Dir()}, .wrapper = wrapper});
            const std::string at = std::string(c.name) + " " + std::to_string(limit);
            // Changes or trouble, nothing else: a 0 or a 3 would mean that a shortage was taken
            // for a fact about the host root.
            ASSERT_TRUE(p.status == 1 || p.status == 2) << at << "\n" << p.output << p.errors;
            if (p.status == 2) {
                EXPECT_EQ(p.errors, c.error) << at;
                // No half report: a reader could take the part that did come out for the whole.
                EXPECT_EQ(p.output, "") << at;
                troubled = true;
                continue;
            }
            EXPECT_NE(p.output.find("A run would exit  0\n"), std::string::npos) << at << p.output;
            EXPECT_EQ(p.output.find("missing"), std::string::npos) << at << p.output;
            EXPECT_EQ(p.output.find("there is no"), std::string::npos) << at << p.output;
            GuardedOptions options;
            // The run gets the same limit as the preview, so an "exit 0" foreseen under it is put
            // to the test under it.
            options.wrapper = wrapper;
            GuardedResult r = RunGuarded(root, options);
            EXPECT_TRUE(Ran(r, 0)) << at << ": " << Describe(r);
            foreseen = true;
        }
        // Both outcomes must turn up for each resource. If one never does, the limits no longer
        // straddle what the preview needs, and the test has stopped showing anything.
        EXPECT_TRUE(troubled) << c.name << ": never short";
        EXPECT_TRUE(foreseen) << c.name << ": never enough";
    }
}

} // namespace
