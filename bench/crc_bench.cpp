// Throughput of the CRC routine that runs over every file byte and frame.
#include "crc/pccrc.h"

#include <benchmark/benchmark.h>

#include <vector>

static void BM_CRCGENN(benchmark::State& state) {
    std::vector<BYTE> buf(size_t(state.range(0)));
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = BYTE(i * 131 + 7);
    for (auto _ : state) {
        WORD crc = CRCGENN(CRC_START, buf.data(), DWORD(buf.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRCGENN)->Arg(1 << 20);

BENCHMARK_MAIN();
