// The join-tree worker on a 256^3 float32 volume (a smooth field plus noise,
// fixed seed), from setData to idle, beside the textbook merge tree (sort the
// in-range samples, then a flat union-find) in the same run. The worker's
// tree at persistence 0 is compared with the reference's. Memory: the peak
// of the resident size above its size at the start of a run (rss_growth_MB,
// everything the run allocates) and, for the worker, the tracked peak
// (tracked_peak_MB: the source's samples, their copy, queue, union-find).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "appkit/utils/kolva_jtree.h"
#include "kernel/core/kolva_application.h"
#include "tests/support/kolva_merge_tree_reference.h"

using namespace KolvaCpp;

namespace {

const int kSide = 256;

struct Volume {
  std::vector<float> values;
  QueryData::Ptr data;
  double lo = 0, hi = 0;  // the automatic range of the maxima hierarchy
};

Volume& volume() {
  static Volume* v = [] {
    auto* vol = new Volume;
    const int64_t n = int64_t(kSide) * kSide * kSide;
    vol->values.resize(n);
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    float mn = 1e30f, mx = -1e30f;
    for (int z = 0; z < kSide; ++z)
      for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
          const float f = 50.0f + 20.0f * std::sin(x / 17.0f) * std::sin(y / 23.0f) * std::sin(z / 29.0f) +
                          10.0f * std::cos((x + y + z) / 41.0f) + noise(rng);
          vol->values[x + kSide * (y + int64_t(kSide) * z)] = f;
          mn = std::min(mn, f);
          mx = std::max(mx, f);
        }
    vol->lo = (double(mn) + double(mx)) * 0.5;
    vol->hi = mx;
    vol->data = std::make_shared<QueryData>();
    vol->data->query2world = Matrix::scale(kSide, kSide, kSide);
    Image& img = *vol->data->image;
    img.dtype = KOLVA_DTYPE_FLOAT32;
    img.ndtype = 1;
    img.dims = KolvaPoint{{kSide, kSide, kSide, 1, 1}};
    img.buffer.resize(n * 4);
    std::memcpy(img.buffer.data, vol->values.data(), size_t(n) * 4);
    return vol;
  }();
  return *v;
}

const KolvaTest::RefTree& referenceTree() {
  static KolvaTest::RefTree* t = [] {
    Volume& v = volume();
    return new KolvaTest::RefTree(
        KolvaTest::referenceMergeTree(v.values.data(), kSide, kSide, kSide, v.lo, v.hi, false));
  }();
  return *t;
}

void resetPeak() {
  Application* app = Application::instance;
  std::lock_guard<std::mutex> lock(app->memoryMutex);
  app->memPeak = app->memCurrent;
}
double trackedPeakMb() {
  Application* app = Application::instance;
  std::lock_guard<std::mutex> lock(app->memoryMutex);
  return double(app->memPeak) / (1 << 20);
}
// The resident size (VmRSS) or its peak since the last resetRssPeak
// (VmHWM), in MiB.
double statusMb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atof(line + std::strlen(key));
  std::fclose(f);
  return kb / 1024;
}
void resetRssPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

void BM_ReferenceMergeTree(benchmark::State& state) {
  Volume& v = volume();
  size_t nodes = 0;
  double base = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    base = statusMb("VmRSS:");
    resetRssPeak();
    state.ResumeTiming();
    auto g = KolvaTest::referenceMergeGraph(v.values.data(), kSide, kSide, kSide, v.lo, v.hi, false);
    nodes = g.nodes.size();
    benchmark::DoNotOptimize(g);
    state.PauseTiming();
    peak = std::max(peak, statusMb("VmHWM:") - base);
    state.ResumeTiming();
  }
  state.counters["nodes"] = double(nodes);
  state.counters["rss_growth_MB"] = peak;
}

void BM_JTreeSetDataToIdle(benchmark::State& state) {
  Volume& v = volume();
  const double persistence = double(state.range(0));
  int version = 0;
  size_t nodes = 0;
  double peak = 0, rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto jt = std::make_unique<JTree>(false);
    jt->setPersistence(persistence);
    while (jt->isBusy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    v.data->version.major = ++version;
    resetPeak();
    const double base = statusMb("VmRSS:");
    resetRssPeak();
    state.ResumeTiming();
    jt->setData(v.data, true);
    while (jt->isBusy()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    state.PauseTiming();
    rss = std::max(rss, statusMb("VmHWM:") - base);
    peak = std::max(peak, trackedPeakMb());
    {
      std::lock_guard<std::mutex> lock(jt->graph.mutex);
      nodes = 0;
      for (const JTree::Node& node : jt->graph.nodes) nodes += !node.removed;
      if (persistence == 0) {
        KolvaTest::RefTree got;
        for (const JTree::Node& node : jt->graph.nodes)
          if (!node.removed)
            got.nodes.push_back(int64_t(node.x) +
                                kSide * (int64_t(node.y) + int64_t(kSide) * int64_t(node.z)));
        for (const JTree::Arc& a : jt->graph.arcs) {
          if (a.removed) continue;
          const JTree::Node& c = jt->graph.nodes[a.child];
          const JTree::Node& p = jt->graph.nodes[a.parent];
          got.arcs.push_back(KolvaTest::RefArc{
              int64_t(c.x) + kSide * (int64_t(c.y) + int64_t(kSide) * int64_t(c.z)),
              int64_t(p.x) + kSide * (int64_t(p.y) + int64_t(kSide) * int64_t(p.z)), a.value});
        }
        got.sort();
        if (!(got == referenceTree())) state.SkipWithError("the tree differs from the reference");
      }
    }
    jt.reset();
    state.ResumeTiming();
  }
  state.counters["nodes"] = double(nodes);
  state.counters["tracked_peak_MB"] = peak;  // the source's samples included
  state.counters["rss_growth_MB"] = rss;
}

BENCHMARK(BM_ReferenceMergeTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_JTreeSetDataToIdle)
    ->Arg(0)
    ->Arg(21)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  Application app;
  // Only categories with '!' are logged from here on: the worker's lines
  // stay out of the figures.
  KOLVA_LOG("BENCH!", "INFO", "join-tree bench");
  volume();
  referenceTree();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
