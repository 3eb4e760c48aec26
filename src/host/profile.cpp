// Profiles: text files of [application] sections and key=value lines, read whole at open.
#include "host/host.h"
#include "host/sim.h"

#include <array>
#include <cstring>
#include <fcntl.h>

namespace sim {
namespace {

// A few profiles open at once are plenty for one short run.
constexpr std::size_t kMaxProfiles = 8;
struct OpenProfile {
    bool used = false;
    std::string text;
};
std::array<OpenProfile, kMaxProfiles> profiles;

const std::string* ProfileText(std::uint32_t hini) {
    if (hini == 0 || hini > kMaxProfiles || !profiles[hini - 1].used) {
        return nullptr;
    }
    return &profiles[hini - 1].text;
}

bool QueryValue(std::uint32_t hini, const char* app, const char* key, std::string_view& value) {
    const std::string* text = ProfileText(hini);
    return text != nullptr && app != nullptr && key != nullptr &&
           FindProfileValue(*text, app, key, value);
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

std::string_view NextProfileLine(std::string_view text, std::size_t& at) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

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
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return ProfileLine::Other;
    }
    name = TrimBlanks(line.substr(0, equals));
    value = TrimBlanks(line.substr(equals + 1));
    return ProfileLine::Entry;
}

bool FindProfileValue(std::string_view text, std::string_view app, std::string_view key,
                      std::string_view& value) {
    bool inApp = false;
    for (std::size_t at = 0; at < text.size();) {
        std::string_view name;
        std::string_view entryValue;
        switch (ParseProfileLine(NextProfileLine(text, at), name, entryValue)) {
        case ProfileLine::Application:
            inApp = name == app;
            break;
        case ProfileLine::Entry:
            if (inApp && name == key) {
                value = entryValue;
                return true;
            }
            break;
        case ProfileLine::Other:
            break;
        }
    }
    return false;
}

} // namespace sim

using namespace sim;

std::uint32_t WinQueryAnchorBlock(std::uint32_t /*hwnd*/) {
    EndRegistrySession();
    return 1;
}

std::uint32_t PrfOpenProfile(std::uint32_t /*hab*/, const char* pszFileName) {
    EndRegistrySession();
    if (pszFileName == nullptr) {
        return 0;
    }
    std::size_t slot = 0;
    while (slot < kMaxProfiles && profiles[slot].used) {
        ++slot;
    }
    HostPath path;
    Fd fd;
    std::string text;
    if (slot == kMaxProfiles || ResolvePath(pszFileName, path) != NO_ERROR || !path.exists ||
        !S_ISREG(path.st.st_mode) ||
        SysOpenAt(path.dir.Get(), path.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, fd) !=
            0 ||
        ReadWholeFile(fd.Get(), text) != NO_ERROR) {
        return 0;
    }
    profiles[slot].used = true;
    profiles[slot].text = std::move(text);
    return static_cast<std::uint32_t>(slot + 1);
}

std::int32_t PrfQueryProfileInt(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                std::int32_t sDefault) {
    EndRegistrySession();
    std::string_view value;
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
    while (at < value.size() && value[at] >= '0' && value[at] <= '9') {
        number = number * 10u + static_cast<std::uint32_t>(value[at] - '0');
        ++at;
    }
    if (negative) {
        number = 0u - number;
    }
    return static_cast<std::int32_t>(number);
}

std::uint32_t PrfQueryProfileString(std::uint32_t hini, const char* pszApp, const char* pszKey,
                                    const char* pszDefault, void* pBuffer,
                                    std::uint32_t cchBufferMax) {
    EndRegistrySession();
    std::string_view value;
    if (!QueryValue(hini, pszApp, pszKey, value)) {
        if (pszDefault == nullptr) {
            return 0;
        }
        value = pszDefault;
    }
    if (pBuffer == nullptr || cchBufferMax == 0) {
        return 0;
    }
    std::uint32_t count =
        value.size() < cchBufferMax ? static_cast<std::uint32_t>(value.size()) : cchBufferMax - 1;
    auto* out = static_cast<char*>(pBuffer);
    std::memcpy(out, value.data(), count);
    out[count] = '\0';
    return count + 1;
}

std::uint32_t PrfCloseProfile(std::uint32_t hini) {
    EndRegistrySession();
    if (ProfileText(hini) == nullptr) {
        return HOST_FALSE;
    }
    profiles[hini - 1].used = false;
    profiles[hini - 1].text.clear();
    return HOST_TRUE;
}
