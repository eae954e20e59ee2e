// Reading answers and saved states: the station's reader against the JSON library's own parser
// (the reference) on the shapes where the library takes time in the square of the input: one
// object of many keys, and values nested under objects that keep growing after them.

#include "app/core/json_reader.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// {"0":0,"1":1,...}
std::string manyKeys(std::int64_t count) {
    std::string text = "{";
    for (std::int64_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += '"';
        text += std::to_string(i);
        text += "\":1";
    }
    return text + "}";
}

// {"a":{"a":...1,"0":1,...},"0":1,...}: `levels` objects, each followed by `siblings` keys.
std::string deepWithSiblings(std::int64_t levels, std::int64_t siblings) {
    std::string text;
    for (std::int64_t level = 0; level < levels; ++level) {
        text += "{\"a\":";
    }
    text += '1';
    for (std::int64_t level = 0; level < levels; ++level) {
        for (std::int64_t i = 0; i < siblings; ++i) {
            text += ",\"";
            text += std::to_string(i);
            text += "\":1";
        }
        text += '}';
    }
    return text;
}

void readManyKeys(benchmark::State& state) {
    const std::string text = manyKeys(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(pellix::app::readJson(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void libraryManyKeys(benchmark::State& state) {
    const std::string text = manyKeys(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(Json::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void readDeepWithSiblings(benchmark::State& state) {
    const std::string text = deepWithSiblings(state.range(0), 1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pellix::app::readJson(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void libraryDeepWithSiblings(benchmark::State& state) {
    const std::string text = deepWithSiblings(state.range(0), 1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Json::parse(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 190,000 keys: an answer at the 2 MiB limit (the library takes over a minute there).
BENCHMARK(readManyKeys)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(190000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(libraryManyKeys)->Arg(1000)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(readDeepWithSiblings)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(libraryDeepWithSiblings)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
