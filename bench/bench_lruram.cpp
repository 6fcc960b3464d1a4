// The RAM block cache on its hot paths: whole-block read hits, writes that
// evict, and read hits from several threads sharing one cache.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "db/access/kolva_access_lruram.h"
#include "kolvaio/kolva.h"

namespace {

// A 1024 x 1024 float32 data set with blocks of 2^16 samples (256 kb).
KolvaFile* dataset() {
  // Opened once, on the first call, and shared by all benchmarks and threads; it stays open until
  // the process ends.
  static KolvaFile* file = [] {
    // The box has 2^20 samples, matching the 20 digits after the V, so the data set has 16 blocks
    // of 2^16.
    std::string text =
        "(version)\n6\n(box)\n0 1023 0 1023\n(fields)\ndata 1*float32\n(bits)\nV01010101010101010101\n"
        "(bitsperblock)\n16\n(blocksperfile)\n16\n";
    std::vector<char> buffer(text.begin(), text.end());
    // The buffer is passed without a length, so the text must end in a zero.
    buffer.push_back(0);
    return KolvaOpenFromBuffer("/tmp/bench.idx", buffer.data());
  }();
  return file;
}

const int kBits = 16;
// Four bytes per float32 sample: 4 x 65,536 = 262,144.
const int64_t kBlockBytes = int64_t(4) << kBits;

void BM_LruReadHit(benchmark::State& state) {
  static KolvaCpp::LRURamAccess* cache = nullptr;
  static std::vector<uint8_t> source(static_cast<size_t>(kBlockBytes), 1);
  // One thread fills the cache for all. The benchmark library holds every thread at the start of
  // its loop until the others arrive, so none reads the pointer before it is set.
  if (state.thread_index() == 0) {
    cache = new KolvaCpp::LRURamAccess(dataset(), 64 * kBlockBytes, kBits, "rw");
    // Block n covers the addresses from n x 65,536 up to, but not including, the next multiple;
    // block 3 runs from 196,608 to 262,144. Sixteen blocks in a cache sized for 64 leave no cause
    // for eviction, so the reads below hit.
    for (uint64_t n = 0; n < 16; ++n)
      cache->writeBlock('w', &dataset()->fields[0], 0, n << kBits, (n + 1) << kBits, 0,
                        KolvaMakeQueryBuffers(kBlockBytes, source.data(), 0, nullptr));
  }
  // Each thread reads into its own buffer, so the cache is the only thing they share.
  std::vector<uint8_t> out(static_cast<size_t>(kBlockBytes));
  // Threads begin at different blocks, so they do not all ask for the same one in step.
  uint64_t n = uint64_t(state.thread_index());
  for (auto _ : state) {
    int32_t format = 0;
    n = (n + 1) % 16;
    int r = cache->readBlock('r', &dataset()->fields[0], 0, n << kBits, (n + 1) << kBits, &format,
                             KolvaMakeQueryBuffers(kBlockBytes, out.data(), 0, nullptr));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlockBytes);
  // No thread leaves the loop before all have finished it, so nobody still reads when the cache is
  // deleted.
  if (state.thread_index() == 0) {
    delete cache;
    cache = nullptr;
  }
}
BENCHMARK(BM_LruReadHit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_LruWriteEvicting(benchmark::State& state) {
  KolvaCpp::LRURamAccess cache(dataset(), 64 * kBlockBytes, kBits, "rw");
  std::vector<uint8_t> source(static_cast<size_t>(kBlockBytes), 2);
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    // Block numbers cycle through 4096 while the cache has room for 64, so a number comes round
    // again long after its block was evicted. The first 64 or so writes only fill the cache.
    int r = cache.writeBlock('w', &dataset()->fields[0], 0, (n % 4096) << kBits, ((n % 4096) + 1) << kBits, 0,
                             KolvaMakeQueryBuffers(kBlockBytes, source.data(), 0, nullptr));
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlockBytes);
}
BENCHMARK(BM_LruWriteEvicting);

}  // namespace

BENCHMARK_MAIN();
