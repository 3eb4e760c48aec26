// SPDX-License-Identifier: MIT
// Profiles: text files of [application] sections and key=value lines. An open profile keeps
// its file open, and each query reads it from the start with a fixed buffer.
#include "host/profile.h"
#include "host/calls.h"
#include "host/host.h"
#include "host/methods.h"
#include "host/names.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/seam.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace sim {
namespace {

// A few profiles open at once are plenty for one short run.
constexpr std::size_t kMaxProfiles = 8;
// A profile handle is its slot's index plus one, and a slot whose file isn't Valid() is free.
std::array<OpenedFile, kMaxProfiles> profiles;

// Handle 1 is slot 0 and handle 8 is slot 7, which leaves 0 to mean failure. Zero is ruled out
// first, since hini - 1 would wrap. A handle whose slot is closed gives null.
OpenedFile* ProfileFile(std::uint32_t hini) {
    if (hini == 0 || hini > kMaxProfiles || !profiles[hini - 1].Valid()) {
        return nullptr;
    }
    return &profiles[hini - 1];
}

// A bad handle, a null name, a read error and a missing key all come back as false, so the queries
// fall back on their default alike.
bool QueryValue(std::uint32_t hini, const char* app, const char* key, std::string& value) {
    OpenedFile* file = ProfileFile(hini);
    bool found = false;
    return file != nullptr && app != nullptr && key != nullptr &&
           FindProfileValueInOpened(*file, app, key, value, found) == NO_ERROR && found;
}

// The walk over a profile's lines, one line at a time, wherever the lines come from.
class ProfileSearch {
  public:
    // Keeps views only, so the text behind app and key must outlive the search.
    ProfileSearch(std::string_view app, std::string_view key, KeyCase keys = KeyCase::Exact)
        : app_(app), key_(key), keys_(keys) {}
    // True when line holds the value sought.
    bool Take(std::string_view line, std::string_view& value) {
        std::string_view name;
        std::string_view entryValue;
        switch (ParseProfileLine(line, name, entryValue)) {
        case ProfileLine::Application:
            // Each header decides afresh, so entries ahead of the first header never match and a
            // section that appears twice is searched both times. Application names compare exactly
            // even when keys ignore case.
            inApp_ = name == app_;
            break;
        case ProfileLine::Entry:
            if (inApp_ &&
                (keys_ == KeyCase::Ignored ? SameNameIgnoringCase(name, key_) : name == key_)) {
                value = entryValue;
                return true;
            }
            break;
        case ProfileLine::Other:
            break;
        }
        return false;
    }

  private:
    std::string_view app_;
    std::string_view key_;
    KeyCase keys_;
    bool inApp_ = false;
};

// TrimBlanks leaves a carriage return alone, so one left here would end up in the value, or hide
// the closing bracket of a header.
std::string_view WithoutCarriageReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// Gives one whole line to the search; the value is copied out at once, while the line that it
// lies in still holds it.
bool TakeLine(ProfileSearch& search, const std::string& line, std::string& value) {
    std::string_view sought;
    if (!search.Take(WithoutCarriageReturn(line), sought)) {
        return false;
    }
    value.assign(sought);
    return true;
}

} // namespace

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Needs at to be no greater than text.size(). In "a=1\r\nb=2" the first call gives "a=1" and moves
// at to 5; the second finds no LF, gives "b=2" and moves at to 8, the size, which ends the
// caller's loop. The view starts at the old at, which lets the registry rewrite a line in place
// and keep its line end.
std::string_view NextProfileLine(std::string_view text, std::size_t& at) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    return WithoutCarriageReturn(line);
}

// Sets name for a header or an entry and value for an entry only; otherwise both stay as they
// were. The header test comes before the search for '=', so "[a=b]" is a header.
ProfileLine ParseProfileLine(std::string_view line, std::string_view& name,
                             std::string_view& value) {
    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') {
        return ProfileLine::Other;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        name = TrimBlanks(line.substr(1, line.size() - 2));
        return ProfileLine::Application;
    }
    // Only the first '=' divides, so "path = x=y" gives the name "path" and the value "x=y".
    // "key=" is still an entry, with an empty value.
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return ProfileLine::Other;
    }
    name = TrimBlanks(line.substr(0, equals));
    value = TrimBlanks(line.substr(equals + 1));
    return ProfileLine::Entry;
}

// The value found is a view into text, good only while text stays unchanged; value is untouched
// when nothing matches.
bool FindProfileValue(std::string_view text, std::string_view app, std::string_view key,
                      std::string_view& value) {
    ProfileSearch search(app, key);
    for (std::size_t at = 0; at < text.size();) {
        if (search.Take(NextProfileLine(text, at), value)) {
            return true;
        }
    }
    return false;
}

namespace {

// Reads the next piece of a file, from where the last one ended.
using ReadPiece = std::uint32_t (*)(void* source, char* buffer, std::uint32_t count,
                                    std::uint32_t& done);

std::uint32_t FindProfileValueIn(ReadPiece read, void* source, std::string_view app,
                                 std::string_view key, std::string& value, bool& found,
                                 KeyCase keys = KeyCase::Exact) {
    found = false;
    ProfileSearch search(app, key, keys);
    // One buffer serves every search, so a ReadPiece must not start a search of its own.
    static char chunk[kPieceSize];
    std::string line;
    line.reserve(256);
    std::uint32_t rc = NO_ERROR;
    for (bool end = false; rc == NO_ERROR && !end && !found;) {
        std::uint32_t n = 0;
        rc = read(source, chunk, static_cast<std::uint32_t>(kPieceSize), n);
        // A short piece counts as the end of the file, so a ReadPiece must fill the buffer while
        // data remains. A file that ends exactly on a piece boundary takes one more read, of 0
        // bytes.
        end = n < kPieceSize;
        for (std::size_t at = 0; rc == NO_ERROR && at < n && !found;) {
            const void* lf = std::memchr(chunk + at, '\n', n - at);
            const std::size_t stop =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - chunk) : n;
            // With 65530 bytes held and 10 more to come, only 6 are added. The walk still runs on
            // to the LF, so the dropped tail is not taken for a new line.
            if (line.size() < kMaxProfileLine) {
                line.append(chunk + at, std::min(stop - at, kMaxProfileLine - line.size()));
            }
            // Without an LF this is n, which ends the inner loop but leaves line filled: "ke" at
            // the end of one piece and "y=1" at the start of the next join into "key=1".
            at = stop;
            if (lf != nullptr) {
                ++at;
                found = TakeLine(search, line, value);
                line.clear();
            }
        }
        // The last line may lack its LF, so what is left over is searched too.
        if (rc == NO_ERROR && end && !found && !line.empty()) {
            found = TakeLine(search, line, value);
        }
    }
    if (rc != NO_ERROR) {
        found = false;
    }
    return rc;
}

// Reads on from the descriptor's own offset, which is why FindProfileValueInFile rewinds it first.
std::uint32_t ReadFromDescriptor(void* source, char* buffer, std::uint32_t count,
                                 std::uint32_t& done) {
    return StatusFromErrno(SysRead(*static_cast<int*>(source), buffer, count, done), Io::Read);
}

std::uint32_t ReadFromOpened(void* source, char* buffer, std::uint32_t count, std::uint32_t& done) {
    auto& file = *static_cast<OpenedFile*>(source);
    const std::uint32_t rc = file.methods->readAt(file, buffer, count, file.position, done);
    file.position += done;
    return rc;
}

} // namespace

std::uint32_t FindProfileValueInFile(int fd, std::string_view app, std::string_view key,
                                     std::string& value, bool& found, KeyCase keys) {
    found = false;
    const int err = SysRewind(fd);
    if (err != 0) {
        return StatusFromErrno(err, Io::Read);
    }
    return FindProfileValueIn(ReadFromDescriptor, &fd, app, key, value, found, keys);
}

std::uint32_t FindProfileValueInOpened(OpenedFile& file, std::string_view app, std::string_view key,
                                       std::string& value, bool& found) {
    // Each query starts over, whatever the last one read; the position is then left where the
    // search stopped.
    file.position = 0;
    return FindProfileValueIn(ReadFromOpened, &file, app, key, value, found);
}

std::uint32_t PrfOpenProfile(std::uint32_t /*hab*/, const char* pszFileName) {
    if (pszFileName == nullptr) {
        return 0;
    }
    std::size_t slot = 0;
    while (slot < kMaxProfiles && profiles[slot].Valid()) {
        ++slot;
    }
    HostPath path;
    OpenedFile file;
    // The slot test comes first, so a full table opens nothing. The slot is filled only after the
    // open succeeds.
    if (slot == kMaxProfiles || ResolvePath(pszFileName, path) != NO_ERROR || !path.exists ||
        path.methods->openToRead(path, file) != NO_ERROR) {
        return 0;
    }
    profiles[slot] = std::move(file);
    return static_cast<std::uint32_t>(slot + 1);
}

// The default serves only when no value is found. A value that is there but doesn't start with a
// number gives 0, and digits count up to the first other character: "-12abc" gives -12.
std::int32_t PrfQueryProfileInt(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                std::int32_t sDefault) {
    std::string value;
    if (!QueryValue(hini, pszApp, pszKey, value)) {
        return sDefault;
    }
    std::size_t at = 0;
    bool negative = false;
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) {
        negative = value[at] == '-';
        ++at;
    }
    // Modulo 2^32, as the host's 32-bit arithmetic wraps.
    std::uint32_t number = 0;
    // "4294967297" therefore gives 1.
    while (at < value.size() && value[at] >= '0' && value[at] <= '9') {
        number = number * 10u + static_cast<std::uint32_t>(value[at] - '0');
        ++at;
    }
    if (negative) {
        number = 0u - number;
    }
    return static_cast<std::int32_t>(number);
}

// Returns the bytes stored, terminator included: "abc" gives 4 in a buffer of 10, but "ab" and 3
// in a buffer of 3. An empty value gives 1, while 0 means nothing was stored.
std::uint32_t PrfQueryProfileString(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                    const char* pszDefault, void* pBuffer,
                                    std::uint32_t cchBufferMax) {
    std::string value;
    if (!QueryValue(hini, pszApp, pszKey, value)) {
        if (pszDefault == nullptr) {
            return 0;
        }
        value = pszDefault;
    }
    if (pBuffer == nullptr || cchBufferMax == 0) {
        return 0;
    }
    // The strict comparison keeps a byte for the terminator, and cchBufferMax is at least 1 here,
    // so the subtraction cannot wrap.
    std::uint32_t count =
        value.size() < cchBufferMax ? static_cast<std::uint32_t>(value.size()) : cchBufferMax - 1;
    auto* out = static_cast<char*>(pBuffer);
    std::memcpy(out, value.data(), count);
    out[count] = '\0';
    return count + 1;
}

std::uint32_t PrfCloseProfile(std::uint32_t hini) {
    if (ProfileFile(hini) == nullptr) {
        return HOST_FALSE;
    }
    static_cast<void>(profiles[hini - 1].fd.Close()); // only read
    // Clears the position and methods along with the file, so the next profile opened in this
    // slot, under the same handle, inherits nothing.
    profiles[hini - 1] = OpenedFile{};
    return HOST_TRUE;
}

std::uint32_t WinQueryAnchorBlock(std::uint32_t /*hwnd*/) {
    return 1; // one anchor block serves the whole run
}

} // namespace sim
