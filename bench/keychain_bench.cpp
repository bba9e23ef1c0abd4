// The broker's request reader at the largest request it accepts.
#include "Json.h"

#include <benchmark/benchmark.h>
#include <string>

using namespace halvo::keychain;

namespace {

// Goal: the largest request (64 KiB) parses in under 5 ms.
void BM_ParseLargestRequest(benchmark::State& state) {
    std::string text = R"({"v":1,"op":"set","service":"org.example.halvo.brenn","account":"a",)"
                       R"("secret_b64":")";
    text += std::string(65536 - text.size() - 2, 'A');
    text += "\"}";
    Bytes bytes(text.begin(), text.end());
    for (auto _ : state)
        benchmark::DoNotOptimize(json::Parse(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_ParseLargestRequest)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
