// SPDX-License-Identifier: MIT
// The desktop class registry: classes.ini in the host root, applications Classes
// (class=module) and Replacements (replaced class=replacing class). A change keeps every line
// it does not concern as it was.
#include "host/registry.h"
#include "host/calls.h"
#include "host/host.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/profile.h"
#include "host/replace.h"
#include "host/seam.h"

#include <algorithm>

using namespace sim;

namespace {

constexpr std::string_view kRegistry = "classes.ini";
constexpr std::string_view kClasses = "Classes";
constexpr std::string_view kReplacements = "Replacements";

// A name or value must survive the trip through a profile line unchanged.
bool Storable(const char* text, bool isKey) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    std::string_view s(text);
    if (s != TrimBlanks(s) || s.find_first_of("\r\n") != std::string_view::npos) {
        return false;
    }
    return !isKey ||
           (s.find('=') == std::string_view::npos && s.front() != ';' && s.front() != '[');
}

// The line end that new lines get: the file's own, LF for a new file.
std::string_view LineEndOf(const std::string& file) {
    std::size_t lf = file.find('\n');
    return (lf != std::string::npos && lf > 0 && file[lf - 1] == '\r') ? "\r\n" : "\n";
}

// Sets key=value in app: the first line of the key is rewritten, or a line is added behind
// the last entry of the application's first section, or the section is added at the end.
// Returns whether the text changed.
bool SetKey(std::string& file, std::string_view app, std::string_view key, std::string_view value) {
    const std::string_view eol = LineEndOf(file);
    std::string line;
    line.append(key).append("=").append(value);
    bool inApp = false;
    bool inFirstApp = false;
    std::size_t insertAt = std::string::npos;
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t start = at;
        const std::string_view text = NextProfileLine(file, at);
        std::string_view name;
        std::string_view v;
        switch (ParseProfileLine(text, name, v)) {
        case ProfileLine::Application:
            inApp = name == app;
            inFirstApp = inApp && insertAt == std::string::npos;
            if (inFirstApp) {
                insertAt = at;
            }
            break;
        case ProfileLine::Entry:
            if (inApp && name == key) {
                if (v == value) {
                    return false;
                }
                file.replace(start, text.size(), line);
                return true;
            }
            if (inFirstApp) {
                insertAt = at;
            }
            break;
        case ProfileLine::Other:
            break;
        }
    }
    if (insertAt == std::string::npos) {
        if (!file.empty() && file.back() != '\n') {
            file += eol;
        }
        file.append("[").append(app).append("]").append(eol).append(line).append(eol);
        return true;
    }
    if (insertAt == file.size() && !file.empty() && file.back() != '\n') {
        file += eol;
        insertAt = file.size();
    }
    file.insert(insertAt, line.append(eol));
    return true;
}

// Removes every line of key in app (whose value is value, when one is given). Returns whether
// the key's first line, the one that counts, was among them.
bool RemoveKey(std::string& file, std::string_view app, std::string_view key, const char* value) {
    bool inApp = false;
    bool first = true;
    bool removed = false;
    // The lines kept move down over the removed ones as the walk goes, so that every byte moves
    // once however many lines go: an erase per line moved the rest of the file each time.
    std::size_t kept = 0;
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t start = at;
        std::string_view name;
        std::string_view v;
        bool keep = true;
        switch (ParseProfileLine(NextProfileLine(file, at), name, v)) {
        case ProfileLine::Application:
            inApp = name == app;
            break;
        case ProfileLine::Entry:
            if (inApp && name == key) {
                const bool matches = value == nullptr || v == value;
                if (first && !matches) {
                    return false; // the key stands for another value; nothing has moved yet
                }
                first = false;
                keep = !matches;
                removed |= matches;
            }
            break;
        case ProfileLine::Other:
            break;
        }
        if (keep) {
            // Down, never over what is still to be read: kept is at most start.
            std::copy(file.begin() + start, file.begin() + at, file.begin() + kept);
            kept += at - start;
        }
    }
    file.resize(kept);
    return removed;
}

enum class Change { Register, Deregister, Replace, Unreplace };

// The registry's changes of one run are kept together, as the desktop keeps its registry in
// memory: the first call takes the registry's lock and reads it, and the changes are written
// all-or-nothing when the process turns to anything else or ends. A run that is killed, or
// whose write fails, leaves the registry exactly as it found it.
struct Session {
    bool open = false;
    std::uint32_t failure = NO_ERROR; // the registry could not be had: every call fails
    bool changed = false;             // a call changed the text
    Fd root;                          // its lock orders all sessions, also one that creates
    HostPath path;
    OpenedFile file;
    std::string text;
    ExpectedContent read; // what the text was read from
};
Session session;
// Why the last group of calls could not have the registry, for the preview.
std::uint32_t lastFailure = NO_ERROR;

bool BeginSession() {
    if (session.open || session.failure != NO_ERROR) {
        return session.open;
    }
    Session s;
    std::uint32_t rc =
        StatusFromErrno(SysOpenDirectory(kCurrentDirectory, ".", true, s.root), Io::Other);
    if (rc == NO_ERROR) {
        rc = Host().lock(s.root, Wait::Bounded);
    }
    if (rc == NO_ERROR) {
        rc = OpenRootFile(kRegistry, s.path);
    }
    if (rc == NO_ERROR && s.path.exists) {
        rc = Host().open(s.path, Wait::Bounded, s.file);
        if (rc == ERROR_FILE_NOT_FOUND && !s.path.exists) {
            rc = NO_ERROR; // removed meanwhile, as its name says: no registry
        }
    }
    // Any other failure to read it is a registry that cannot be had, never an empty one.
    if (rc == NO_ERROR && s.file.Valid()) {
        rc = ReadWholeFile(s.file, s.text);
        s.read = ContentRead(s.file);
    }
    if (rc != NO_ERROR) {
        session.failure = rc;
        return false;
    }
    s.open = true;
    session = std::move(s);
    return true;
}

std::uint32_t ChangeRegistry(Change change, const char* key, const char* value) {
    if (!Storable(key, true) || (value != nullptr && !Storable(value, false))) {
        return HOST_FALSE;
    }
    if (!BeginSession()) {
        lastFailure = session.failure;
        return HOST_FALSE;
    }
    bool done = true;
    switch (change) {
    case Change::Register:
        session.changed |= SetKey(session.text, kClasses, key, value);
        break;
    case Change::Replace:
        session.changed |= SetKey(session.text, kReplacements, key, value);
        break;
    case Change::Deregister:
        done = RemoveKey(session.text, kClasses, key, nullptr);
        session.changed |= done;
        break;
    case Change::Unreplace:
        done = RemoveKey(session.text, kReplacements, key, value);
        session.changed |= done;
        break;
    }
    return done ? HOST_TRUE : HOST_FALSE;
}

} // namespace

void sim::EndRegistrySession() {
    if (!session.open) {
        session.failure = NO_ERROR; // the next group of calls tries afresh
        return;
    }
    Session s = std::move(session);
    session = Session{};
    if (!s.changed) {
        return;
    }
    Replacement r;
    const auto size = static_cast<std::uint32_t>(s.text.size());
    std::uint32_t rc = BeginReplace(s.path, std::move(s.file), Wait::Bounded, size, s.read, r);
    if (rc == NO_ERROR) {
        rc = Host().write(r, s.text.data(), size);
    }
    if (rc == NO_ERROR) {
        rc = Host().commit(r);
    }
    // Nobody but the preview is left to tell: the registry stays as it was.
    lastFailure = rc;
}

std::uint32_t sim::RegistryFailure() {
    return lastFailure;
}

std::uint32_t sim::WinRegisterObjectClass(const char* pszClassName, const char* pszModName) {
    if (pszModName == nullptr) {
        return HOST_FALSE;
    }
    return ChangeRegistry(Change::Register, pszClassName, pszModName);
}

std::uint32_t sim::WinReplaceObjectClass(const char* pszOldClass, const char* pszNewClass,
                                         std::uint32_t fReplace) {
    if (pszNewClass == nullptr) {
        return HOST_FALSE;
    }
    return ChangeRegistry(fReplace ? Change::Replace : Change::Unreplace, pszOldClass, pszNewClass);
}

std::uint32_t sim::WinDeregisterObjectClass(const char* pszClassName) {
    return ChangeRegistry(Change::Deregister, pszClassName, nullptr);
}
