// Hot paths of the storage library's foundation: grid sample copies and HZ
// address conversions, next to memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kolvaio/kolva_foundation.h"

namespace {

// The grid holds 256 x 256 x 64 = 4,194,304 samples.
const int kX = 256, kY = 256, kZ = 64;

// The upper corner is inclusive, hence the - 1; the two axes not in use run from 0 to 0.
KolvaBox gridBox() { return KolvaBoxMake(0, 0, 0, 0, 0, kX - 1, kY - 1, kZ - 1, 0, 0); }
// Axes not in use have size 1 here, not 0, so the product over all five is still the sample count.
KolvaPoint dims() { return KolvaPoint{{kX, kY, kZ, 1, 1}}; }

void BM_Memcpy(benchmark::State& state) {
  // The argument is the bytes per sample: 1 copies 4 MiB and 4 copies 16 MiB in each iteration.
  const size_t bytes = size_t(kX) * kY * kZ * size_t(state.range(0));
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Makes the copied bytes count as used, so the compiler cannot drop the memcpy.
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
// The same arguments as for the whole-grid copy below, so the byte rates can be compared directly.
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(4);

// Whole grid, step 1: every sample copied (bytes per sample = range(0)).
void BM_CopySamplesWholeGrid(benchmark::State& state) {
  const int bytes = int(state.range(0));
  const size_t n = size_t(kX) * kY * kZ;
  std::vector<uint8_t> src(n * size_t(bytes), 1), dst(n * size_t(bytes));
  KolvaPoint zero = KolvaPointFill(0), one = KolvaPointFill(1);
  for (auto _ : state) {
    // Both sides use the same box, dimensions and zero offsets, and no masks, so this is the
    // sample copy closest to a plain memcpy.
    KolvaCopySamples(8, bytes, gridBox(), one, gridBox(), zero, dims(), dst.data(), nullptr, gridBox(), zero, dims(),
                     src.data(), nullptr);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n) * bytes);
}
BENCHMARK(BM_CopySamplesWholeGrid)->Arg(1)->Arg(4);

// A level-like copy: every second sample per axis into a half-size grid,
// with validity bitmasks on both sides.
void BM_CopySamplesStridedWithMasks(benchmark::State& state) {
  const size_t n = size_t(kX) * kY * kZ;
  // Masks hold one bit per sample. Halving three axes leaves n / 8 = 524,288 samples, so the
  // destination's mask needs n / 64 bytes; the + 1 is spare room.
  std::vector<uint8_t> src(n, 1), smask(n / 8 + 1, 0xFF), dst(n / 8), dmask(n / 64 + 1);
  // The step is 2 on the used axes, and one holds its base-2 logarithm for the destination: x =
  // 254 falls on column 127 of 128.
  KolvaPoint zero = KolvaPointFill(0), two = KolvaPoint{{2, 2, 2, 1, 1}}, one = KolvaPoint{{1, 1, 1, 0, 0}};
  KolvaPoint half = KolvaPoint{{kX / 2, kY / 2, kZ / 2, 1, 1}};
  for (auto _ : state) {
    KolvaCopySamples(8, 1, gridBox(), two, gridBox(), one, half, dst.data(), dmask.data(), gridBox(), zero, dims(),
                     src.data(), smask.data());
    benchmark::DoNotOptimize(dst.data());
  }
  // Counts the samples copied, not those of the source grid.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n / 8));
}
BENCHMARK(BM_CopySamplesStridedWithMasks);

void BM_HzToPoint(benchmark::State& state) {
  std::vector<int8_t> bitmask(512, 0);
  bitmask[0] = 'V';
  // Entries 1 to 24 cycle through axes 0, 1 and 2, which gives each axis 8 bits, a 256 x 256 x 256
  // domain.
  for (int p = 1; p <= 24; ++p) bitmask[p] = int8_t((p - 1) % 3);
  // The first 2^20 of the 2^24 addresses, one sixteenth of the domain.
  const uint64_t count = 1 << 20;
  for (auto _ : state) {
    int64_t sum = 0;
    // Adding up one coordinate uses each result at little extra cost.
    for (uint64_t hz = 0; hz < count; ++hz) sum += KolvaZToPoint(bitmask.data(), 24, KolvaHzToZ(bitmask.data(), 24, hz))[0];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(count));
}
BENCHMARK(BM_HzToPoint);

}  // namespace

BENCHMARK_MAIN();
