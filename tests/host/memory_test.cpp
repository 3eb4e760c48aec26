// SPDX-License-Identifier: MIT
// The simulated host when an allocation fails: each allocation of a replace made to fail in
// turn, in process. The call fails with ERROR_NOT_ENOUGH_MEMORY and lets go of everything it
// took: the file's lock, the new file beside it.
#include "host/host.h"
#include "support/host_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// The allocation that fails: the next `failAt` allocations succeed, the one after fails; -1
// for none.
std::atomic<long> failAt{-1};

void* Allocate(std::size_t size, std::size_t alignment) {
    long left = failAt.load();
    while (left >= 0 && !failAt.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        throw std::bad_alloc();
    }
    void* p = alignment > alignof(std::max_align_t)
                  ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                  : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(std::size_t size) {
    return Allocate(size, 0);
}
void* operator new[](std::size_t size) {
    return Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return Allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

constexpr std::uint32_t kOpenExisting = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr std::uint32_t kReplace = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_REPLACE_IF_EXISTS;
constexpr std::uint32_t kMode = 0x001A;
const std::string kOld = "SET HELP=C:\\HELP;\r\n\x1A";
const std::string kNew = "SET HELP=C:\\HELP;D:\\ZEDUDA\\NETPROG;\r\n\x1A";

std::uint32_t Open(std::uint32_t flags, std::uint32_t& file, std::uint32_t size) {
    std::uint32_t action = 0;
    return DosOpen("C:\\CONFIG.SYS", &file, &action, size, FILE_NORMAL, flags, kMode, nullptr);
}

// Loads the file as a run does, so that the replace has a load to check against.
void Load() {
    std::uint32_t file = 0;
    ASSERT_EQ(Open(kOpenExisting, file, 0), NO_ERROR);
    std::string bytes(kOld.size(), '\0');
    std::uint32_t read = 0;
    ASSERT_EQ(DosRead(file, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &read),
              NO_ERROR);
    ASSERT_EQ(DosClose(file), NO_ERROR);
}

// Whether nothing holds the file any longer: another deny read-write open gets it.
bool Free() {
    std::uint32_t file = 0;
    return Open(kOpenExisting, file, 0) == NO_ERROR && DosClose(file) == NO_ERROR;
}

enum class Step { Open, WriteAndClose };

class ReplaceOutOfMemory : public ::testing::TestWithParam<Step> {};

TEST_P(ReplaceOutOfMemory, EachFailedAllocationLetsGoOfEverything) {
    bool landed = false;
    for (long n = 0; !landed && n < 200; ++n) {
        HostRoot root;
        root.Write(kConfigPath, kOld);
        InRoot inRoot(root);
        Load();
        std::uint32_t file = 0;
        failAt = GetParam() == Step::Open ? n : -1;
        std::uint32_t rc = Open(kReplace, file, static_cast<std::uint32_t>(kNew.size()));
        failAt = -1;
        if (rc == NO_ERROR) {
            std::uint32_t written = 0;
            failAt = GetParam() == Step::WriteAndClose ? n : -1;
            rc = DosWrite(file, kNew.data(), static_cast<std::uint32_t>(kNew.size()), &written);
            const std::uint32_t closed = DosClose(file);
            failAt = -1;
            rc = rc != NO_ERROR ? rc : closed;
        }
        landed = rc == NO_ERROR;
        if (!landed) {
            EXPECT_EQ(rc, ERROR_NOT_ENOUGH_MEMORY) << "allocation " << n;
        }
        EXPECT_EQ(root.Read(kConfigPath), landed ? kNew : kOld) << "allocation " << n;
        EXPECT_EQ(root.List("drives/C"), "CONFIG.SYS") << "allocation " << n;
        EXPECT_TRUE(Free()) << "allocation " << n;
    }
    EXPECT_TRUE(landed);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReplaceOutOfMemory,
                         ::testing::Values(Step::Open, Step::WriteAndClose),
                         [](const ::testing::TestParamInfo<Step>& info) {
                             return info.param == Step::Open ? "Open" : "WriteAndClose";
                         });

} // namespace
