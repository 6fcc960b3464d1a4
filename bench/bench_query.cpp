// Query engine over the disk access, beside its peers in the same run: box
// reads of 128^3 samples at aligned, mid-plane and off-grid positions, the
// full read, the whole-volume write, the converter's raw import and IDX
// export, previews with and without the open of the data set, point
// queries and zip reads, on generated 256^3 and 512^3 uint8 volumes in
// blocks of 2^16 samples. The peers: memcpy of the same bytes, HDF5 with
// chunks of 64 x 64 x 16 samples (same volume, same boxes) and zlib's own
// uncompress of the same zip blocks.
//
// Repetitions are interleaved at random so that the load of a shared
// machine spreads over all cases; at the end the program prints the ratios
// of the medians (kolva over its peer), each measured in this one run.
// The data sets live in a temporary folder and are read from the warm page
// cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hdf5.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kolvaio/kolva.h"
#include "kolvaio/kolva_internal.h"
#include "kolvaio/kolva_io.h"
#include "kolvaio/kolva_platform.h"
#include "kolvaio/kolva_query.h"

extern char** environ;

namespace {

constexpr int kBox = 128;  // side of the box reads

void quietLog(const char*, int, const char*, const char*, const char*, ...) {}

std::string tempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kolva-bench-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) std::abort();
  return buf.data();
}

// A CT-like volume: air with noise around a body of soft tissue with
// smooth variations and a denser core. zip gets it to about a third.
std::vector<uint8_t> makeVolume(int side) {
  std::vector<uint8_t> v(size_t(side) * side * side);
  uint32_t s = 12345;
  const double c = (side - 1) / 2.0, r2 = (0.45 * side) * (0.45 * side), core2 = (0.2 * side) * (0.2 * side);
  for (int z = 0; z < side; ++z)
    for (int y = 0; y < side; ++y) {
      uint8_t* row = v.data() + (size_t(z) * side + y) * side;
      const double dyz = (y - c) * (y - c) + 1.4 * (z - c) * (z - c);
      for (int x = 0; x < side; ++x) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        const double d = (x - c) * (x - c) + dyz;
        int value = d > r2 ? 8 : d > core2 ? 90 + (x + 2 * y + 3 * z) % 32 : 200;
        row[x] = uint8_t(value + (s & 7));
      }
    }
  return v;
}

// One generated volume with its Kolva data sets, its HDF5 file and its raw
// file.
struct Volume {
  int side;
  int64_t samples;
  std::string dir;
  std::vector<uint8_t> volume;
  KolvaFile* raw = nullptr;
  KolvaFile* zip = nullptr;
  hid_t h5file = -1, h5set = -1;

  explicit Volume(int s) : side(s), samples(int64_t(s) * s * s) {
    KolvaLogHook = quietLog;
    dir = tempRoot();
    volume = makeVolume(side);
    raw = make("raw.idx", "data 1*uint8");
    if (side <= 256) zip = make("zip.idx", "data 1*uint8 compressed");
    makeHdf5();
    FILE* out = std::fopen(rawPath().c_str(), "wb");
    if (!out || std::fwrite(volume.data(), 1, volume.size(), out) != volume.size() || std::fclose(out) != 0)
      std::abort();
  }
  ~Volume() {
    KolvaClose(raw);
    KolvaClose(zip);
    if (h5set >= 0) H5Dclose(h5set);
    if (h5file >= 0) H5Fclose(h5file);
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  }

  std::string rawPath() const { return dir + "/volume.raw"; }
  KolvaBox all() const { return KolvaBoxMake(0, 0, 0, 0, 0, side - 1, side - 1, side - 1, 0, 0); }

  KolvaFile* make(const char* name, const char* fields) {
    const std::string path = dir + "/" + name;
    if (!KolvaCreate(path.c_str(), all(), fields, nullptr, 16, 256, nullptr, 0, 0, nullptr)) std::abort();
    KolvaFile* f = KolvaOpen(path.c_str());
    if (!f || write(f, volume.data()) != KOLVA_QUERY_FINISHED) std::abort();
    return f;
  }

  int write(KolvaFile* f, uint8_t* data) const {
    KolvaQuery* q = KolvaCreateQuery(f, f->box, f->maxh, 0, f->maxh);
    KolvaAccess* a = KolvaCreateAccess(f, 0);
    int s = KolvaWriteQuery(f, a, q, &f->fields[0], 0, KolvaMakeQueryBuffers(samples, data, 0, nullptr));
    KolvaFreeAccess(a);
    KolvaFreeQuery(f, q);
    return s;
  }

  void makeHdf5() {
    const std::string path = dir + "/volume.h5";
    h5file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t dims[3] = {hsize_t(side), hsize_t(side), hsize_t(side)};
    const hsize_t chunk[3] = {16, 64, 64};  // z, y, x: 64 x 64 x 16 samples
    hid_t space = H5Screate_simple(3, dims, nullptr);
    hid_t props = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(props, 3, chunk);
    h5set = H5Dcreate2(h5file, "volume", H5T_NATIVE_UINT8, space, H5P_DEFAULT, props, H5P_DEFAULT);
    H5Pclose(props);
    H5Sclose(space);
    if (h5file < 0 || h5set < 0 || writeHdf5(volume.data()) < 0) std::abort();
  }

  herr_t writeHdf5(const uint8_t* data) const {
    herr_t r = H5Dwrite(h5set, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, data);
    return r < 0 ? r : H5Fflush(h5file, H5F_SCOPE_LOCAL);
  }

  // Reads a cube of kBox samples at (at, at, at) into out.
  void readHdf5Box(int at, uint8_t* out) const {
    const hsize_t start[3] = {hsize_t(at), hsize_t(at), hsize_t(at)};
    const hsize_t count[3] = {kBox, kBox, kBox};
    hid_t fspace = H5Dget_space(h5set);
    H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
    hid_t mspace = H5Screate_simple(3, count, nullptr);
    if (H5Dread(h5set, H5T_NATIVE_UINT8, mspace, fspace, H5P_DEFAULT, out) < 0) std::abort();
    H5Sclose(mspace);
    H5Sclose(fspace);
  }
};

Volume& volume(int side) {
  static std::map<int, std::unique_ptr<Volume>> volumes;
  auto& v = volumes[side];
  if (!v) v = std::make_unique<Volume>(side);
  return *v;
}

// One box read of levels 0..toh: returns the blocks read.
int64_t readBox(KolvaFile* f, KolvaAccess* a, KolvaBox box, int toh, std::vector<uint8_t>& out) {
  KolvaQuery* q = KolvaCreateQuery(f, box, f->maxh, 0, toh);
  if (!q) std::abort();
  if (out.size() < size_t(q->totsamples)) out.resize(size_t(q->totsamples));
  const int64_t before = a->rhit;
  int s = KolvaReadQuery(f, a, q, &f->fields[0], 0, KolvaMakeQueryBuffers(int64_t(out.size()), out.data(), 0, nullptr));
  if (s != KOLVA_QUERY_FINISHED) std::abort();
  KolvaFreeQuery(f, q);
  return a->rhit - before;
}

// Every case sets the same counters (the CSV output of the benchmark
// library wants them in every row): samples moved and blocks read per
// iteration (0 for the peers).
void setSamples(benchmark::State& state, int64_t samples, int64_t blocks = 0) {
  state.SetBytesProcessed(int64_t(state.iterations()) * samples);
  state.counters["samples"] = double(samples);
  state.counters["blocks"] = double(blocks);
}

void readBench(benchmark::State& state, KolvaFile* f, int toh, KolvaBox box) {
  std::vector<uint8_t> out;
  KolvaAccess* a = KolvaCreateAccess(f, 0);
  readBox(f, a, box, toh, out);  // warms the page cache and the buffer
  int64_t blocks = 0;
  for (auto _ : state) {
    blocks = readBox(f, a, box, toh, out);
    benchmark::DoNotOptimize(out.data());
  }
  KolvaQuery* q = KolvaCreateQuery(f, box, f->maxh, 0, toh);
  setSamples(state, q->totsamples, blocks);
  KolvaFreeQuery(f, q);
  KolvaFreeAccess(a);
}

KolvaBox cube(int at, int n) { return KolvaBoxMake(at, at, at, 0, 0, at + n - 1, at + n - 1, at + n - 1, 0, 0); }

// ---------------------------------------------------------------------------
// The cases

void memcpyAll(benchmark::State& state, int side) {
  const Volume& v = volume(side);
  std::vector<uint8_t> dst(v.volume.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), v.volume.data(), v.volume.size());
    benchmark::ClobberMemory();
  }
  setSamples(state, v.samples);
}

void kolvaBox(benchmark::State& state, int side, int at) {
  readBench(state, volume(side).raw, volume(side).raw->maxh, cube(at, kBox));
}

void hdf5Box(benchmark::State& state, int side, int at) {
  const Volume& v = volume(side);
  std::vector<uint8_t> out(size_t(kBox) * kBox * kBox);
  v.readHdf5Box(at, out.data());
  for (auto _ : state) {
    v.readHdf5Box(at, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  setSamples(state, int64_t(out.size()));
}

void kolvaFull(benchmark::State& state, int side) {
  readBench(state, volume(side).raw, volume(side).raw->maxh, volume(side).all());
}

void hdf5Full(benchmark::State& state, int side) {
  const Volume& v = volume(side);
  std::vector<uint8_t> out(v.volume.size());
  for (auto _ : state) {
    if (H5Dread(v.h5set, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  setSamples(state, v.samples);
}

// Drops a file from the system's file cache (its pages are clean: synced
// first).
void dropFromCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  if (fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) std::abort();
  close(fd);
}

void dropKolva(KolvaFile* f, int64_t samples) {
  const uint64_t blocks = uint64_t(samples) >> f->bitsperblock;
  for (uint64_t first = 0; first < blocks; first += uint64_t(f->blocksperfile)) {
    char name[KOLVA_MAX_PATH];
    if (!KolvaGetBinFilename(f, first, name, "")) std::abort();
    dropFromCache(name);
  }
}

// The full read with the data set's files on disk only (dropped from the
// file cache before every read).
void kolvaFullCold(benchmark::State& state, int side) {
  Volume& v = volume(side);
  std::vector<uint8_t> out(v.volume.size());
  KolvaAccess* a = KolvaCreateAccess(v.raw, 0);
  for (auto _ : state) {
    state.PauseTiming();
    dropKolva(v.raw, v.samples);
    state.ResumeTiming();
    readBox(v.raw, a, v.all(), v.raw->maxh, out);
  }
  KolvaFreeAccess(a);
  setSamples(state, v.samples);
}

void hdf5FullCold(benchmark::State& state, int side) {
  const Volume& v = volume(side);
  std::vector<uint8_t> out(v.volume.size());
  for (auto _ : state) {
    state.PauseTiming();
    dropFromCache(v.dir + "/volume.h5");
    state.ResumeTiming();
    if (H5Dread(v.h5set, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  setSamples(state, v.samples);
}

void kolvaWrite(benchmark::State& state, int side) {
  Volume& v = volume(side);
  std::vector<uint8_t> data = v.volume;
  for (auto _ : state)
    if (v.write(v.raw, data.data()) != KOLVA_QUERY_FINISHED) std::abort();
  setSamples(state, v.samples);
}

void hdf5Write(benchmark::State& state, int side) {
  const Volume& v = volume(side);
  for (auto _ : state)
    if (v.writeHdf5(v.volume.data()) < 0) std::abort();
  setSamples(state, v.samples);
}

// The converter's import of the raw file and its export into the data set,
// the whole program run.
void convert(benchmark::State& state, int side) {
  const Volume& v = volume(side);
  const std::string dims = std::to_string(side) + " " + std::to_string(side) + " " + std::to_string(side);
  const std::string box = "0 " + std::to_string(side - 1) + " 0 " + std::to_string(side - 1) + " 0 " +
                          std::to_string(side - 1);
  std::vector<std::string> args = {KOLVA_CONVERT_PROGRAM, "--import", v.rawPath(), "--dtype", "uint8",
                                   "--ndtype", "1", "--dims", dims, "--export", v.raw->filename, "--box", box};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, v.dir.c_str());
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  setSamples(state, v.samples);
}

// A preview of every 2^k-th sample per axis: 3k levels fewer.
void kolvaPreview(benchmark::State& state, int side, int k) {
  KolvaFile* f = volume(side).raw;
  readBench(state, f, f->maxh - 3 * k, f->box);
}

// The open of the data set, an access and the 1/8 preview.
void kolvaOpenPreview(benchmark::State& state, int side) {
  const std::string path = volume(side).raw->filename;
  std::vector<uint8_t> out;
  int64_t samples = 0;
  for (auto _ : state) {
    KolvaFile* f = KolvaOpen(path.c_str());
    KolvaAccess* a = f ? KolvaCreateAccess(f, 0) : nullptr;
    if (!a) std::abort();
    readBox(f, a, f->box, f->maxh - 9, out);
    samples = int64_t(out.size());
    KolvaFreeAccess(a);
    KolvaClose(f);
  }
  setSamples(state, samples);
}

// The fixed cost of a preview: every eighth sample per axis of a 64^3
// corner (8^3 samples), which reads the same blocks as the whole preview.
void kolvaPreviewCorner(benchmark::State& state, int side) {
  KolvaFile* f = volume(side).raw;
  readBench(state, f, f->maxh - 9, cube(0, 64));
}

// The fixed cost of one query: a single sample of level 0 (one block).
void kolvaOneSample(benchmark::State& state, int side) {
  KolvaFile* f = volume(side).raw;
  std::vector<uint8_t> out(1);
  KolvaAccess* a = KolvaCreateAccess(f, 0);
  int64_t blocks = 0;
  for (auto _ : state) benchmark::DoNotOptimize(blocks = readBox(f, a, cube(0, 1), 0, out));
  KolvaFreeAccess(a);
  setSamples(state, 1, blocks);
}

void kolvaZipFull(benchmark::State& state, int side) {
  readBench(state, volume(side).zip, volume(side).zip->maxh, volume(side).all());
}

// zlib's own uncompress of the blocks the zip read decodes.
void zlibUncompress(benchmark::State& state, int side) {
  KolvaFile* f = volume(side).zip;
  std::vector<std::vector<uint8_t>> blocks;
  const uint64_t nblocks = uint64_t(volume(side).samples) >> f->bitsperblock;
  for (uint64_t first = 0; first < nblocks; first += uint64_t(f->blocksperfile)) {
    char binName[KOLVA_MAX_PATH];
    if (!KolvaGetBinFilename(f, first, binName, "")) std::abort();
    FILE* in = std::fopen(binName, "rb");
    if (!in) std::abort();
    std::vector<uint8_t> file;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) file.insert(file.end(), chunk, chunk + n);
    std::fclose(in);
    for (int b = 0; b < f->blocksperfile; ++b) {
      const uint8_t* e = file.data() + 40 + 40 * b;
      uint64_t off = KolvaInternal::loadBigEndian32(e + 8);
      uint32_t size = KolvaInternal::loadBigEndian32(e + 16), flags = KolvaInternal::loadBigEndian32(e + 20);
      if ((flags & 15) != KOLVA_CODEC_ZIP) std::abort();
      blocks.emplace_back(file.begin() + int64_t(off), file.begin() + int64_t(off + size));
    }
  }
  std::vector<uint8_t> out(size_t(f->fields[0].blockdim));
  for (auto _ : state) {
    for (auto& b : blocks) {
      uLongf len = uLongf(out.size());
      if (uncompress(out.data(), &len, b.data(), uLong(b.size())) != Z_OK) std::abort();
    }
    benchmark::ClobberMemory();
  }
  setSamples(state, volume(side).samples);
}

void kolvaPoints(benchmark::State& state, int side) {
  KolvaFile* f = volume(side).raw;
  if (!f->loccache[f->maxh]) KolvaCreateLocCache(f);
  const int64_t n = 1000000;
  std::vector<KolvaPoint> pts(static_cast<size_t>(n));
  std::mt19937 rng(5);
  for (auto& p : pts) p = KolvaPoint{{int(rng() % side), int(rng() % side), int(rng() % side), 0, 0}};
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
  setSamples(state, n, blocks);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

// ---------------------------------------------------------------------------
// Registration and the table of ratios

// A ratio printed at the end: the median of case over the median of peer.
struct Ratio {
  std::string what, subject, peer;
};
std::vector<Ratio> g_ratios;

template <class F>
void add(const std::string& name, benchmark::TimeUnit unit, F f) {
  benchmark::RegisterBenchmark(name.c_str(), f)->Unit(unit)->UseRealTime();
}

void registerAll() {
  for (int side : {256, 512}) {
    const std::string s = std::to_string(side);
    add("memcpy/" + s, benchmark::kMillisecond, [side](benchmark::State& st) { memcpyAll(st, side); });
    std::vector<int> boxes = {0, side - kBox, side / 2 - kBox / 2, 100};
    if (side >= 512) boxes = {0, 128, 256, side / 2 - kBox / 2, 100};
    for (int at : boxes) {
      const std::string b = s + "/box" + std::to_string(at);
      add("kolva/" + b, benchmark::kMicrosecond, [side, at](benchmark::State& st) { kolvaBox(st, side, at); });
      add("hdf5/" + b, benchmark::kMicrosecond, [side, at](benchmark::State& st) { hdf5Box(st, side, at); });
      g_ratios.push_back({"128^3 box at " + std::to_string(at) + " of " + s + "^3", "kolva/" + b, "hdf5/" + b});
    }
    add("kolva/" + s + "/full", benchmark::kMillisecond, [side](benchmark::State& st) { kolvaFull(st, side); });
    add("hdf5/" + s + "/full", benchmark::kMillisecond, [side](benchmark::State& st) { hdf5Full(st, side); });
    g_ratios.push_back({"full read of " + s + "^3 / memcpy", "kolva/" + s + "/full", "memcpy/" + s});
    g_ratios.push_back({"full read of " + s + "^3 / hdf5", "kolva/" + s + "/full", "hdf5/" + s + "/full"});
    if (side >= 512) {
      add("kolva/" + s + "/full-cold", benchmark::kMillisecond, [side](benchmark::State& st) { kolvaFullCold(st, side); });
      add("hdf5/" + s + "/full-cold", benchmark::kMillisecond, [side](benchmark::State& st) { hdf5FullCold(st, side); });
      g_ratios.push_back({"full read of " + s + "^3 from disk / hdf5", "kolva/" + s + "/full-cold", "hdf5/" + s + "/full-cold"});
    }
    add("kolva/" + s + "/write", benchmark::kMillisecond, [side](benchmark::State& st) { kolvaWrite(st, side); });
    add("hdf5/" + s + "/write", benchmark::kMillisecond, [side](benchmark::State& st) { hdf5Write(st, side); });
    g_ratios.push_back({"write of " + s + "^3 / hdf5 write", "kolva/" + s + "/write", "hdf5/" + s + "/write"});
    add("kolvaconvert/" + s + "/import-export", benchmark::kMillisecond,
        [side](benchmark::State& st) { convert(st, side); });
    g_ratios.push_back(
        {"kolvaconvert import of " + s + "^3 / hdf5 write", "kolvaconvert/" + s + "/import-export", "hdf5/" + s + "/write"});
    add("kolva/" + s + "/preview8", benchmark::kMicrosecond, [side](benchmark::State& st) { kolvaPreview(st, side, 3); });
    add("kolva/" + s + "/open+preview8", benchmark::kMicrosecond,
        [side](benchmark::State& st) { kolvaOpenPreview(st, side); });
    g_ratios.push_back({"open + 1/8 preview of " + s + "^3 / preview", "kolva/" + s + "/open+preview8",
                        "kolva/" + s + "/preview8"});
    add("kolva/" + s + "/preview2", benchmark::kMicrosecond, [side](benchmark::State& st) { kolvaPreview(st, side, 1); });
    add("kolva/" + s + "/preview8-corner", benchmark::kMicrosecond,
        [side](benchmark::State& st) { kolvaPreviewCorner(st, side); });
    add("kolva/" + s + "/one-sample", benchmark::kMicrosecond, [side](benchmark::State& st) { kolvaOneSample(st, side); });
    add("kolva/" + s + "/points1e6", benchmark::kMillisecond, [side](benchmark::State& st) { kolvaPoints(st, side); });
  }
  add("kolva/256/zip-full", benchmark::kMillisecond, [](benchmark::State& st) { kolvaZipFull(st, 256); });
  add("zlib/256/uncompress", benchmark::kMillisecond, [](benchmark::State& st) { zlibUncompress(st, 256); });
  g_ratios.push_back({"zip full read of 256^3 / zlib uncompress", "kolva/256/zip-full", "zlib/256/uncompress"});
}

// Console output as usual; the medians (or the single runs when there are
// no repetitions) are kept for the table of ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const double seconds = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      std::string name = r.run_name.str();
      const std::string suffix = "/real_time";
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") medians_[name] = seconds;
      if (r.run_type == Run::RT_Iteration && !medians_.count(name)) single_[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios of medians measured in this run (below 1: kolva is faster)\n");
    for (const Ratio& r : g_ratios) {
      const double a = time(r.subject), b = time(r.peer);
      if (a > 0 && b > 0) std::printf("  %-52s %8.3f   (%.3f ms / %.3f ms)\n", r.what.c_str(), a / b, a * 1e3, b * 1e3);
    }
  }

 private:
  double time(const std::string& name) const {
    auto m = medians_.find(name);
    if (m != medians_.end()) return m->second;
    auto s = single_.find(name);
    return s != single_.end() ? s->second : 0;
  }
  std::map<std::string, double> medians_, single_;
};

}  // namespace

// Defaults for a shared machine: five interleaved repetitions, medians
// shown. Flags on the command line take precedence.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", mix = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {reps.data(), mix.data()});
  int n = int(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  registerAll();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
