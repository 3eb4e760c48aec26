// SPDX-License-Identifier: MIT
// The statement lookup and the path-list insertion on CONFIG.SYS texts of growing size, with
// the SET HELP line on the second line (the lookup's worst place) and near the end.
#include "config/config.h"
#include "config_text.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// A loaded text of size bytes (bench/config_text.h), with its end marker.
std::string LoadedText(std::size_t size, const bench::Shape& shape) {
    return bench::ConfigText(size, shape) + '\x1A';
}

void FindStatementBench(benchmark::State& state, bench::Shape shape) {
    const std::string text = LoadedText(static_cast<std::size_t>(state.range(0)), shape);
    char value[LINE_BUFFER_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            FindStatement(text.c_str(), STMT_SET_HELP, nullptr, value, sizeof value));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void AddPathBench(benchmark::State& state, bench::Shape shape) {
    const std::string text = LoadedText(static_cast<std::size_t>(state.range(0)), shape);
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

int main(int argc, char** argv) {
    for (const char* name : {"second-crlf", "end-crlf"}) {
        bench::Shape shape;
        bench::ParseShape(name, shape);
        for (auto* bench : {&FindStatementBench, &AddPathBench}) {
            const std::string title =
                std::string(bench == &FindStatementBench ? "FindStatement" : "AddPath") + "/" +
                name;
            benchmark::RegisterBenchmark(title.c_str(), bench, shape)
                ->Arg(4 << 10)
                ->Arg(64 << 10)
                ->Arg(1 << 20)
                ->Arg(16 << 20);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
