// Decoding channel messages with large maps: the cost of each key must not grow with the keys
// before it. Reference: a list of as many values, which involves no key lookup at all.

#include "engine/standard_codec.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

using namespace pellix::engine;

std::string keyOf(std::int64_t index) {
    std::string key = "k";
    key += std::to_string(index);
    return key;
}

// The message of a map of `count` keys, built through the codec's writer only.
Bytes mapMessage(std::int64_t count) {
    Bytes message = StandardCodec::encode(Value(ValueMap{}));
    message.pop_back(); // the empty map's count, replaced by the 32-bit form
    message.push_back(0xFF);
    for (int shift = 0; shift < 32; shift += 8) {
        message.push_back(static_cast<std::uint8_t>(count >> shift));
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const Bytes key = StandardCodec::encode(Value(keyOf(i)));
        const Bytes value = StandardCodec::encode(Value(i));
        message.insert(message.end(), key.begin(), key.end());
        message.insert(message.end(), value.begin(), value.end());
    }
    return message;
}

// The same keys and values one after the other in a list.
Bytes listMessage(std::int64_t count) {
    Bytes message = mapMessage(count);
    message[0] = StandardCodec::encode(Value(ValueList{}))[0];
    const std::int64_t elements = count * 2;
    for (int shift = 0; shift < 32; shift += 8) {
        message[static_cast<std::size_t>(2 + shift / 8)] =
            static_cast<std::uint8_t>(elements >> shift);
    }
    return message;
}

void decodeMap(benchmark::State& state) {
    const Bytes message = mapMessage(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(StandardCodec::decode(message));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
    state.counters["bytes"] = static_cast<double>(message.size());
}

void decodeList(benchmark::State& state) {
    const Bytes message = listMessage(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(StandardCodec::decode(message));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}

BENCHMARK(decodeMap)->Arg(1000)->Arg(10000)->Arg(40000)->Arg(110000)->Unit(benchmark::kMillisecond);
BENCHMARK(decodeList)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Arg(110000)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
