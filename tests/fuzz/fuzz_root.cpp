// SPDX-License-Identifier: MIT
#include "fuzz/fuzz_root.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Builds a new temporary directory with an empty drive C, enters it, and removes the tree on
// destruction. The helpers' relative paths depend on that change of directory.
FuzzRoot::FuzzRoot() {
    std::string pattern = "/tmp/xjmaint-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X characters in place and needs a terminated, writable buffer.
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr || ::chdir(buffer.data()) != 0) {
        std::abort();
    }
    dir_ = buffer.data();
    MakeDir("drives");
    MakeDir("drives/C");
}

FuzzRoot::~FuzzRoot() {
    std::error_code ec;
    // The error code overload reports a failed removal without throwing from the destructor.
    std::filesystem::remove_all(dir_, ec);
}

void FuzzRoot::WriteFile(const std::string& path, const std::string& bytes) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::close(fd) != 0) {
        std::abort();
    }
}

void FuzzRoot::MakeDir(const std::string& path) const {
    if (::mkdir(path.c_str(), 0755) != 0) {
        std::abort();
    }
}
