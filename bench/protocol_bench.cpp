// Speed of the envelope path every datagram takes: decoding, splitting a large reply and
// putting the pieces together again.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "firmware/base/clock.h"
#include "firmware/protocol/protocol.h"

namespace padwire::protocol {
namespace {

// `body_bytes` is the length of the filler alone; the JSON around it adds a little more. The
// filler needs no escaping, so the text stays valid at any length.
std::string LogicalText(size_t body_bytes) {
  std::string filler(body_bytes, 'x');
  return R"({"v":6,"type":"capability.result","device_id":"phone-1","ts":1700000000,)"
         R"("body":{"request_id":"r1","value":")" +
         filler + R"("}})";
}

void BM_Decode(benchmark::State& state) {
  const std::string text = LogicalText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<Envelope> env = Decode(text);
    benchmark::DoNotOptimize(env);
  }
  // Throughput is counted over the whole text, wrapper included, not just the filler given as the
  // argument.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->Arg(64)->Arg(1024)->Arg(64 << 10);

void BM_SplitLogical(benchmark::State& state) {
  const std::string text = LogicalText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Result<std::vector<Envelope>> pieces = SplitLogical(text, 6, "phone-1", "Phone", 1);
    benchmark::DoNotOptimize(pieces);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Filler of 4 KiB, 256 KiB and 2000 KiB, the last being 2,048,000 bytes.
BENCHMARK(BM_SplitLogical)->Arg(4 << 10)->Arg(256 << 10)->Arg(2000 << 10);

// Splitting and parsing the chunks happen once, before the loop, so that only Reassembler::Add()
// is timed.
void BM_Reassemble(benchmark::State& state) {
  const std::string text = LogicalText(static_cast<size_t>(state.range(0)));
  std::vector<ChunkBody> chunks;
  const Result<std::vector<Envelope>> pieces = SplitLogical(text, 6, "phone-1", "Phone", 1);
  for (const Envelope& env : *pieces) {
    chunks.push_back(*ParseChunkBody(env.body));
  }
  // One reassembler serves all iterations, which feed it the same chunks under the same `mid`
  // again and again.
  Reassembler r(std::make_shared<FakeClock>());
  for (auto _ : state) {
    Result<std::string> joined = std::string();
    // Each Add() overwrites `joined`, so what remains is the answer to the last chunk.
    for (const ChunkBody& c : chunks) joined = r.Add(c.mid, c.i, c.n, c.data);
    benchmark::DoNotOptimize(joined);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Reassemble)->Arg(4 << 10)->Arg(256 << 10)->Arg(2000 << 10);

}  // namespace
}  // namespace padwire::protocol
