// SPDX-License-Identifier: MIT
// The profile reader on arbitrary bytes: values come whole from the text, trimmed, and are
// copied cut to the buffer with their NUL.
#include "fuzz/fuzz_root.h"
#include "host/host.h"
#include "support/host_internals.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// Writes the input as a profile and looks up one application and key in two ways: directly in the
// text, and through the profile calls that read the file. The direct result serves as the
// reference for the string the calls copy. Three buffer sizes then check that the copy ends in a
// NUL and stays within its room.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static FuzzRoot root;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Names to ask for: the fixed ones, and one taken from the text itself.
    std::string app = "ZOR_XJ";
    std::string key = "RELEASE";
    std::size_t open = text.find('[');
    std::size_t close = text.find(']', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close != std::string::npos) {
        // For "[A]\nK=1" this gives the application "A" and the key "K", so that inputs can reach
        // a match without containing the fixed names.
        app = text.substr(open + 1, close - open - 1);
        std::size_t equals = text.find('=', close);
        std::size_t lineStart = text.find('\n', close);
        if (equals != std::string::npos && lineStart != std::string::npos && lineStart < equals) {
            key = text.substr(lineStart + 1, equals - lineStart - 1);
        }
    }
    std::string_view value;
    const bool inText = sim::FindProfileValue(text, app, key, value);
    if (inText) {
        const char* begin = text.data();
        // The value is a view into the text, so its bounds can be checked by pointer.
        if (value.data() < begin || value.data() + value.size() > begin + text.size() ||
            value.find('\n') != std::string_view::npos ||
            (!value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                value.back() == ' ' || value.back() == '\t'))) {
            std::abort();
        }
    }

    root.WriteFile("drives/C/LEVEL.INI", text);
    std::uint32_t profile = PrfOpenProfile(WinQueryAnchorBlock(HWND_DESKTOP), "C:\\LEVEL.INI");
    if (profile == 0) {
        std::abort();
    }
    const std::string appName = app.substr(0, app.find('\0'));
    const std::string keyName = key.substr(0, key.find('\0'));
    PrfQueryProfileInt(profile, appName.c_str(), keyName.c_str(), 9999);
    // The file is read in pieces; what it finds is what the whole text holds.
    if (appName == app && keyName == key) {
        char whole[520];
        std::uint32_t copied = PrfQueryProfileString(profile, appName.c_str(), keyName.c_str(),
                                                     nullptr, whole, sizeof whole);
        const std::string_view expected = value.substr(0, sizeof whole - 1);
        // The count includes the NUL: a found empty value gives 1, and 0 means not found.
        if ((copied != 0) != inText ||
            (inText && std::string_view(whole, copied - 1) != expected)) {
            std::abort();
        }
    }
    for (std::uint32_t room : {1u, 7u, 520u}) {
        char buffer[520];
        std::memset(buffer, 0x55, sizeof buffer);
        std::uint32_t copied =
            PrfQueryProfileString(profile, appName.c_str(), keyName.c_str(), nullptr, buffer, room);
        // The fill byte just behind the room must survive; at 520 there is no such byte, so the
        // size test comes first.
        if (copied > room || (copied != 0 && buffer[copied - 1] != '\0') ||
            (room < sizeof buffer && buffer[room] != 0x55)) {
            std::abort();
        }
    }
    PrfCloseProfile(profile);
    return 0;
}
