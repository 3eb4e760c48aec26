// SPDX-License-Identifier: MIT
// The least a program can do for xjmaint's CONFIG.SYS edit, to measure xjmaint against: read
// the file into a fresh buffer, find the SET HELP line with memmem, and replace the file
// durably (a temporary file written and flushed, renamed over it, the directory flushed). It
// always writes, as xjmaint does today, and knows only upper-case CR LF texts.
// Usage: xjmaint_floor FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr char kKey[] = "\r\nSET HELP=";
constexpr char kEntry[] = "D:\\ZEDUDA\\NETPROG;";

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

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: xjmaint_floor FILE\n", stderr);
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
    // The line's end, where the entry goes unless the line lists it already.
    std::size_t at = size;
    const char* line = static_cast<const char*>(::memmem(text, size, kKey, sizeof kKey - 1));
    if (line != nullptr) {
        const char* end =
            static_cast<const char*>(std::memchr(line + 2, '\r', text + size - line - 2));
        const std::size_t length = (end != nullptr ? end : text + size) - line;
        if (::memmem(line, length, kEntry, sizeof kEntry - 1) == nullptr) {
            at = static_cast<std::size_t>(line - text) + length;
        }
    }
    iovec parts[3] = {{text, at},
                      {const_cast<char*>(kEntry), at < size ? sizeof kEntry - 1 : 0},
                      {text + at, size - at}};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string temp = path + ".floor";
    const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || !WriteAll(out, parts, 3) || ::fsync(out) != 0 || ::close(out) != 0 ||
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
