// SPDX-License-Identifier: MIT
// The statement lookup and the path-list insertion on CONFIG.SYS texts of growing size.
#include "config/config.h"
#include "config_text.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// A loaded text of size bytes (bench/config_text.h), with its end marker.
std::string LoadedText(std::size_t size) {
    return bench::ConfigText(size) + '\x1A';
}

void FindStatementBench(benchmark::State& state) {
    const std::string text = LoadedText(static_cast<std::size_t>(state.range(0)));
    char value[LINE_BUFFER_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            FindStatement(text.c_str(), STMT_SET_HELP, nullptr, value, sizeof value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void AddPathBench(benchmark::State& state) {
    const std::string text = LoadedText(static_cast<std::size_t>(state.range(0)));
    std::string buffer(text.size() + TEXT_ROOM, '\0');
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
        state.ResumeTiming();
        AddPathToStatement(buffer.data(), STMT_SET_HELP, nullptr, "D:\\ZEDUDA\\NETPROG",
                           POS_APPEND);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

} // namespace

BENCHMARK(FindStatementBench)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(AddPathBench)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK_MAIN();
