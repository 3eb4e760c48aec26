// SPDX-License-Identifier: MIT
// The statement lookup and the path-list insertion on CONFIG.SYS texts of growing size, with
// the SET HELP line on the second line (the lookup's worst place) and near the end; and the
// removal of a class from a registry full of its duplicates.
#include "config/config.h"
#include "config_text.h"
#include "host/host.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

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

// A registry of the given number of lines, every other one a line of the class that the run
// removes: the most its removal can be asked to move. Each removal is written, as a run
// writes it.
void DeregisterBench(benchmark::State& state) {
    std::string registry = "[Classes]\r\n";
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        registry += i % 2 == 0 ? "XJDisk=xjdesk\r\n" : "XJPrinter=xjdesk\r\n";
    }
    char root[] = "/tmp/xjmaint-micro-XXXXXX";
    if (mkdtemp(root) == nullptr || chdir(root) != 0) {
        state.SkipWithError("no host root");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::FILE* file = std::fopen("classes.ini", "wb");
        const bool written =
            file != nullptr &&
            std::fwrite(registry.data(), 1, registry.size(), file) == registry.size() &&
            std::fclose(file) == 0;
        state.ResumeTiming();
        if (!written) {
            state.SkipWithError("classes.ini not written");
            break;
        }
        benchmark::DoNotOptimize(WinDeregisterObjectClass("XJDisk"));
        DosError(FERR_ENABLEHARDERR); // any other host call writes the registry's changes
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * registry.size()));
    static_cast<void>(std::remove("classes.ini"));
    static_cast<void>(rmdir(root));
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
    benchmark::RegisterBenchmark("Deregister/duplicates", DeregisterBench)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
