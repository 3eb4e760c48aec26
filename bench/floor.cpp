// SPDX-License-Identifier: MIT
// The least a program can do for xjmaint's CONFIG.SYS edit, to measure xjmaint against: read
// the file into a fresh buffer, find the SET HELP line with memmem, and replace the file
// durably (a temporary file written and flushed, renamed over it, the directory flushed). It
// always writes. It knows only upper-case texts whose lines all end as LINE_ENDS says and that
// end with an end marker, and it takes the first SET HELP line; on those texts it makes
// xjmaint's edit byte for byte: the directory behind the line's value, or a new SET HELP line
// before the marker, and for LF-only and CR-only texts the CR LF that xjmaint's load puts
// before the marker.
// Usage: xjmaint_floor FILE [crlf|lf|cr]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr char kKey[] = "SET HELP=";
constexpr char kEntry[] = "D:\\ZEDUDA\\NETPROG;";
constexpr char kCreated[] = "SET HELP=;D:\\ZEDUDA\\NETPROG;\r\n";

bool WriteAll(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = ::writev(fd, parts, count);
        if (n < 0) {
            return false;
        }
        for (; count > 0 && static_cast<std::size_t>(n) >= parts->iov_len; ++parts, --count) {
            n -= static_cast<ssize_t>(parts->iov_len);
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + n;
            parts->iov_len -= static_cast<std::size_t>(n);
        }
    }
    return true;
}

iovec Part(const char* bytes, std::size_t length) {
    return {const_cast<char*>(bytes), length};
}

} // namespace

int main(int argc, char** argv) {
    const std::string style = argc == 3 ? argv[2] : "crlf";
    if ((argc != 2 && argc != 3) || (style != "crlf" && style != "lf" && style != "cr")) {
        std::fputs("usage: xjmaint_floor FILE [crlf|lf|cr]\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    const int in = ::open(path.c_str(), O_RDONLY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        return 1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    char* text = static_cast<char*>(std::malloc(size + 1));
    std::size_t done = 0;
    while (text != nullptr && done < size) {
        ssize_t n = ::read(in, text + done, size - done);
        if (n <= 0) {
            return 1;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(in);
    if (text == nullptr || size == 0 || text[size - 1] != '\x1A') {
        return 1;
    }
    // The key with the line end before it, so that only a line's start matches; the byte that
    // ends a line.
    std::string key = style == "cr" ? "\r" : "\n";
    key += kKey;
    const char lineEnd = style == "lf" ? '\n' : '\r';
    const char* line = static_cast<const char*>(::memmem(text, size, key.data(), key.size()));
    iovec parts[6];
    int count = 0;
    std::size_t from = 0;
    if (line != nullptr) {
        const char* end =
            static_cast<const char*>(std::memchr(line + 1, lineEnd, text + size - line - 1));
        const std::size_t at =
            static_cast<std::size_t>((end != nullptr ? end : text + size) - text);
        if (::memmem(line, text + at - line, kEntry, sizeof kEntry - 1) == nullptr) {
            parts[count++] = Part(text, at);
            parts[count++] = Part(kEntry, sizeof kEntry - 1);
            from = at;
        }
    }
    // Everything up to the marker, what xjmaint puts before it, the marker.
    parts[count++] = Part(text + from, size - 1 - from);
    if (style != "crlf") {
        parts[count++] = Part("\r\n", 2);
    }
    if (line == nullptr) {
        parts[count++] = Part(kCreated, sizeof kCreated - 1);
    }
    parts[count++] = Part(text + size - 1, 1);

    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string temp = path + ".floor";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || !WriteAll(out, parts, count) || ::fsync(out) != 0 || ::close(out) != 0 ||
        ::rename(temp.c_str(), path.c_str()) != 0) {
        return 1;
    }
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (d < 0 || ::fsync(d) != 0) {
        return 1;
    }
    ::close(d);
    std::free(text);
    return 0;
}
