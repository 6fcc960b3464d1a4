// Query engine over the disk access: box reads of a 256^3 uint8 data set
// (full resolution, 1/8 per axis, zip blocks), the fixed costs of a query
// and of a 1/8 preview, a full box write and a point query of 10^6 points,
// next to memcpy of the same bytes and zlib's own uncompress of the same zip
// blocks. The data sets live in a temporary
// folder and are read from the warm page cache.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query.h"

namespace {

constexpr int kSide = 256;
constexpr int64_t kSamples = int64_t(kSide) * kSide * kSide;

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

// A smooth field with some noise: zip gets it to about a third.
std::vector<uint8_t> makeVolume() {
  std::vector<uint8_t> v(static_cast<size_t>(kSamples));
  std::mt19937 rng(1);
  for (int z = 0; z < kSide; ++z)
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x)
        v[size_t((int64_t(z) * kSide + y) * kSide + x)] = uint8_t((x + 2 * y + 3 * z) / 6 + (rng() & 7));
  return v;
}

struct Fixture {
  std::string dir;
  std::vector<uint8_t> volume;
  KolvaFile* raw = nullptr;
  KolvaFile* zip = nullptr;

  Fixture() {
    KolvaLogHook = quietLog;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kolva-bench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) std::abort();
    dir = buf.data();
    volume = makeVolume();
    raw = make("raw.idx", "data 1*uint8");
    zip = make("zip.idx", "data 1*uint8 compressed");
  }
  ~Fixture() {
    KolvaClose(raw);
    KolvaClose(zip);
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }

  KolvaFile* make(const char* name, const char* fields) {
    const std::string path = dir + "/" + name;
    KolvaBox box = KolvaBoxMake(0, 0, 0, 0, 0, kSide - 1, kSide - 1, kSide - 1, 0, 0);
    if (!KolvaCreate(path.c_str(), box, fields, nullptr, 16, 256, nullptr, 0, 0, nullptr)) std::abort();
    KolvaFile* f = KolvaOpen(path.c_str());
    if (!f || write(f, volume.data()) != KOLVA_QUERY_FINISHED) std::abort();
    return f;
  }

  static int write(KolvaFile* f, uint8_t* data) {
    KolvaQuery* q = KolvaCreateQuery(f, f->box, f->maxh, 0, f->maxh);
    KolvaAccess* a = KolvaCreateAccess(f, 0);
    int s = KolvaWriteQuery(f, a, q, &f->fields[0], 0, KolvaMakeQueryBuffers(kSamples, data, 0, nullptr));
    KolvaFreeAccess(a);
    KolvaFreeQuery(f, q);
    return s;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One box read: returns the blocks read.
int64_t readBox(KolvaFile* f, KolvaAccess* a, KolvaBox box, int toh, std::vector<uint8_t>& out) {
  KolvaQuery* q = KolvaCreateQuery(f, box, f->maxh, 0, toh);
  if (!q) std::abort();
  if (out.size() < size_t(q->totsamples)) out.resize(size_t(q->totsamples));
  const int64_t before = a->rhit;
  int s = KolvaReadQuery(f, a, q, &f->fields[0], 0,
                         KolvaMakeQueryBuffers(int64_t(out.size()), out.data(), 0, nullptr));
  if (s != KOLVA_QUERY_FINISHED) std::abort();
  KolvaFreeQuery(f, q);
  return a->rhit - before;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src = fixture().volume, dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSamples);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
}

void readBench(benchmark::State& state, KolvaFile* f, int toh, KolvaBox box) {
  std::vector<uint8_t> out;
  KolvaAccess* a = KolvaCreateAccess(f, 0);
  readBox(f, a, box, toh, out);  // warm the page cache and the buffer
  int64_t blocks = 0, samples = 0;
  for (auto _ : state) {
    blocks = readBox(f, a, box, toh, out);
    benchmark::DoNotOptimize(out.data());
  }
  KolvaQuery* q = KolvaCreateQuery(f, box, f->maxh, 0, toh);
  samples = q->totsamples;
  KolvaFreeQuery(f, q);
  KolvaFreeAccess(a);
  state.SetBytesProcessed(int64_t(state.iterations()) * samples);
  state.SetItemsProcessed(int64_t(state.iterations()) * samples);
  state.counters["blocks"] = double(blocks);
  state.counters["samples"] = double(samples);
}

void BM_ReadFull(benchmark::State& state) {
  readBench(state, fixture().raw, fixture().raw->maxh, fixture().raw->box);
}
// Every eighth sample per axis: three levels fewer per axis.
void BM_ReadEighth(benchmark::State& state) {
  readBench(state, fixture().raw, fixture().raw->maxh - 9, fixture().raw->box);
}
// The fixed cost of a preview: every eighth sample per axis of a 64^3
// corner (8^3 samples), which reads the same blocks as the whole preview.
void BM_ReadEighthCorner(benchmark::State& state) {
  readBench(state, fixture().raw, fixture().raw->maxh - 9, KolvaBoxMake(0, 0, 0, 0, 0, 63, 63, 63, 0, 0));
}
void BM_ReadFullZip(benchmark::State& state) {
  readBench(state, fixture().zip, fixture().zip->maxh, fixture().zip->box);
}

// The fixed cost of one query: a single sample of level 0 (one block).
void BM_ReadOneSample(benchmark::State& state) {
  KolvaFile* f = fixture().raw;
  std::vector<uint8_t> out(1);
  KolvaAccess* a = KolvaCreateAccess(f, 0);
  KolvaBox origin = KolvaBoxMake(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(readBox(f, a, origin, 0, out));
  KolvaFreeAccess(a);
}

// zlib's own uncompress of the blocks the zip read decodes.
void BM_ZlibUncompress(benchmark::State& state) {
  KolvaFile* f = fixture().zip;
  char binName[KOLVA_MAX_PATH];
  if (!KolvaGetBinFilename(f, 0, binName, "")) std::abort();
  const std::string bin = binName;
  FILE* in = std::fopen(bin.c_str(), "rb");
  if (!in) std::abort();
  std::vector<uint8_t> file;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) file.insert(file.end(), chunk, chunk + n);
  std::fclose(in);
  std::vector<std::vector<uint8_t>> blocks;
  for (int b = 0; b < 256; ++b) {
    const uint8_t* e = file.data() + 40 + 40 * b;
    uint64_t off = KolvaInternal::loadBigEndian32(e + 8);
    uint32_t size = KolvaInternal::loadBigEndian32(e + 16), flags = KolvaInternal::loadBigEndian32(e + 20);
    if ((flags & 15) != KOLVA_CODEC_ZIP) std::abort();
    blocks.emplace_back(file.begin() + int64_t(off), file.begin() + int64_t(off + size));
  }
  std::vector<uint8_t> out(size_t(f->fields[0].blockdim));
  size_t stored = 0;
  for (auto& b : blocks) stored += b.size();
  for (auto _ : state) {
    for (auto& b : blocks) {
      uLongf len = uLongf(out.size());
      if (uncompress(out.data(), &len, b.data(), uLong(b.size())) != Z_OK) std::abort();
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSamples);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
  state.counters["stored_bytes"] = double(stored);
}

void BM_WriteFull(benchmark::State& state) {
  KolvaFile* f = fixture().raw;
  std::vector<uint8_t> data = fixture().volume;
  for (auto _ : state)
    if (Fixture::write(f, data.data()) != KOLVA_QUERY_FINISHED) std::abort();
  state.SetBytesProcessed(int64_t(state.iterations()) * kSamples);
  state.SetItemsProcessed(int64_t(state.iterations()) * kSamples);
}

void BM_PointQuery(benchmark::State& state) {
  KolvaFile* f = fixture().raw;
  if (!f->loccache[f->maxh]) KolvaCreateLocCache(f);
  const int64_t n = 1000000;
  std::vector<KolvaPoint> pts(static_cast<size_t>(n));
  std::mt19937 rng(5);
  for (auto& p : pts) p = KolvaPoint{{int(rng() % kSide), int(rng() % kSide), int(rng() % kSide), 0, 0}};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  KolvaAccess* a = KolvaCreateAccess(f, 0);
  int64_t blocks = 0;
  for (auto _ : state) {
    KolvaQuery* q = KolvaCreateLocQuery(f, KolvaPoint{{int32_t(n), 1, 1, 1, 1}}, f->maxh, 0, f->maxh);
    q->points = pts.data();
    const int64_t before = a->rhit;
    if (KolvaReadQuery(f, a, q, &f->fields[0], 0, KolvaMakeQueryBuffers(n, out.data(), 0, nullptr)) !=
        KOLVA_QUERY_FINISHED)
      std::abort();
    blocks = a->rhit - before;
    KolvaFreeQuery(f, q);
  }
  KolvaFreeAccess(a);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.counters["blocks"] = double(blocks);
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEighth)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadEighthCorner)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadOneSample)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFullZip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointQuery)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
