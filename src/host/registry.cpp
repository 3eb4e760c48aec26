// The desktop class registry: classes.ini in the host root, applications Classes
// (class=module) and Replacements (replaced class=replacing class). Each change rewrites the
// file all-or-nothing and keeps every line it does not concern as it was.
#include "host/host.h"
#include "host/sim.h"

#include <fcntl.h>

using namespace sim;

namespace {

constexpr std::string_view kRegistry = "classes.ini";
constexpr std::string_view kClasses = "Classes";
constexpr std::string_view kReplacements = "Replacements";

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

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

// One line of the file: its text without the line end, and where it ends, line end included.
struct Line {
    std::string_view text;
    std::size_t end;
};

Line LineAt(const std::string& file, std::size_t at) {
    std::size_t end = file.find('\n', at);
    end = (end == std::string::npos) ? file.size() : end + 1;
    std::string_view text(file.data() + at, end - at);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return {text, end};
}

bool IsSectionHeader(std::string_view line, std::string_view& name) {
    line = TrimBlanks(line);
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') {
        return false;
    }
    name = TrimBlanks(line.substr(1, line.size() - 2));
    return true;
}

bool KeyOf(std::string_view line, std::string_view& key, std::string_view& value) {
    line = TrimBlanks(line);
    std::size_t equals = line.find('=');
    if (line.empty() || line.front() == ';' || equals == std::string_view::npos) {
        return false;
    }
    key = TrimBlanks(line.substr(0, equals));
    value = TrimBlanks(line.substr(equals + 1));
    return true;
}

// The line end that new lines get: the file's own, LF for a new file.
std::string_view LineEndOf(const std::string& file) {
    std::size_t lf = file.find('\n');
    return (lf != std::string::npos && lf > 0 && file[lf - 1] == '\r') ? "\r\n" : "\n";
}

// Sets key=value in app: the first line of the key is rewritten, or a line is added behind
// the last entry of the application's first section, or the section is added at the end.
void SetKey(std::string& file, std::string_view app, std::string_view key, std::string_view value) {
    const std::string line = std::string(key) + "=" + std::string(value);
    const std::string_view eol = LineEndOf(file);
    bool inApp = false;
    bool inFirstApp = false;
    std::size_t insertAt = std::string::npos;
    for (std::size_t at = 0; at < file.size();) {
        Line l = LineAt(file, at);
        std::string_view name;
        std::string_view k;
        std::string_view v;
        if (IsSectionHeader(l.text, name)) {
            inApp = name == app;
            inFirstApp = inApp && insertAt == std::string::npos;
            if (inFirstApp) {
                insertAt = l.end;
            }
        } else if (inApp && KeyOf(l.text, k, v)) {
            if (k == key) {
                if (v != value) {
                    file.replace(at, l.text.size(), line);
                }
                return;
            }
            if (inFirstApp) {
                insertAt = l.end;
            }
        }
        at = l.end;
    }
    if (insertAt == std::string::npos) {
        if (!file.empty() && file.back() != '\n') {
            file += eol;
        }
        file += "[" + std::string(app) + "]" + std::string(eol) + line + std::string(eol);
        return;
    }
    if (insertAt == file.size() && !file.empty() && file.back() != '\n') {
        file += eol;
        insertAt = file.size();
    }
    file.insert(insertAt, line + std::string(eol));
}

// Removes every line of key in app (whose value is value, when one is given). Returns whether
// the key's first line, the one that counts, was among them.
bool RemoveKey(std::string& file, std::string_view app, std::string_view key, const char* value) {
    bool inApp = false;
    bool first = true;
    bool removed = false;
    for (std::size_t at = 0; at < file.size();) {
        Line l = LineAt(file, at);
        std::string_view name;
        std::string_view k;
        std::string_view v;
        if (IsSectionHeader(l.text, name)) {
            inApp = name == app;
        } else if (inApp && KeyOf(l.text, k, v) && k == key) {
            bool matches = value == nullptr || v == value;
            if (first && !matches) {
                return false; // the key stands for another value
            }
            first = false;
            if (matches) {
                file.erase(at, l.end - at);
                removed = true;
                continue;
            }
        }
        at = l.end;
    }
    return removed;
}

enum class Change { Register, Deregister, Replace, Unreplace };

// Reads the registry under its lock, applies the change and writes it back when it changed.
std::uint32_t ChangeRegistry(Change change, const char* key, const char* value) {
    if (!Storable(key, true) || (value != nullptr && !Storable(value, false))) {
        return HOST_FALSE;
    }
    // The root's lock orders all changes, also the one that creates the file.
    Fd root;
    if (SysOpenAt(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY, 0, root) != 0 ||
        SysLock(root.Get(), true) != 0) {
        return HOST_FALSE;
    }
    HostPath path;
    Fd locked;
    std::string before;
    std::uint32_t rc = OpenRootFile(kRegistry, path);
    if (rc == NO_ERROR && path.exists) {
        rc = OpenLocked(path, true, locked);
    }
    if (rc == NO_ERROR && locked.Valid()) {
        rc = ReadWholeFile(locked.Get(), before);
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        rc = NO_ERROR;
    }
    if (rc != NO_ERROR) {
        return HOST_FALSE;
    }
    std::string after = before;
    bool done = true;
    switch (change) {
    case Change::Register:
        SetKey(after, kClasses, key, value);
        break;
    case Change::Deregister:
        done = RemoveKey(after, kClasses, key, nullptr);
        break;
    case Change::Replace:
        SetKey(after, kReplacements, key, value);
        break;
    case Change::Unreplace:
        done = RemoveKey(after, kReplacements, key, value);
        break;
    }
    if (!done || after == before) {
        return done ? HOST_TRUE : HOST_FALSE;
    }
    Replacement r;
    rc = BeginReplace(path, std::move(locked), true, static_cast<std::uint32_t>(after.size()), r);
    if (rc == NO_ERROR) {
        WriteReplacement(r, after.data(), static_cast<std::uint32_t>(after.size()));
        rc = CommitReplace(r);
    }
    return rc == NO_ERROR ? HOST_TRUE : HOST_FALSE;
}

} // namespace

std::uint32_t WinRegisterObjectClass(const char* pszClassName, const char* pszModName) {
    if (pszModName == nullptr) {
        return HOST_FALSE;
    }
    return ChangeRegistry(Change::Register, pszClassName, pszModName);
}

std::uint32_t WinReplaceObjectClass(const char* pszOldClass, const char* pszNewClass,
                                    std::uint32_t fReplace) {
    if (pszNewClass == nullptr) {
        return HOST_FALSE;
    }
    return ChangeRegistry(fReplace ? Change::Replace : Change::Unreplace, pszOldClass, pszNewClass);
}

std::uint32_t WinDeregisterObjectClass(const char* pszClassName) {
    return ChangeRegistry(Change::Deregister, pszClassName, nullptr);
}
