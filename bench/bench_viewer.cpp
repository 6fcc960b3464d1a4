// The viewer's response to a camera change: a 512^3 uint8 data set made by
// the converter, shown as its middle slice with auto-refresh on, in a
// viewer over fake peers and the offscreen context whose 16 ms timer is
// kept by the clock (ticks on the 16 ms grid, as the toolkit's timer
// fires). Measured: from the camera change to the first pass of the
// restarted slice query published. Beside it in the same run, the
// reference: the same first pass read by a bare query over the same file,
// restarted and waited for without the viewer's loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appkit/viewer/kolva_viewer.h"
#include "appkit/viewer/kolva_viewer_query.h"
#include "db/access/kolva_access_disk.h"
#include "tests/support/gui/kolva_fake_peers.h"
#include "tests/support/kolva_test_gl.h"
#include "tests/support/kolva_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
const int kSide = 512;

// The data set, made once: a 512^3 volume of uint8 samples.
struct Dataset {
  KolvaTest::TempDir dir;
  std::string path;
  bool ok = false;
  Dataset() {
    KolvaTest::writeFile(dir.file("kolva.config"),
                         "<kolva><logfile url=\"file://" + dir.file("convert.log") + "\"/></kolva>");
    const std::string box = "0 511 0 511 0 511";
    auto run = [&](const std::vector<std::string>& args) {
      return KolvaTest::runProcess(KOLVA_CONVERT_PROGRAM, args, dir.path(), {}, 600000).exitCode == 0;
    };
    std::string raw(size_t(kSide) * kSide * kSide, '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = char((i * 7 + (i >> 9) * 13 + (i >> 18) * 29) & 0xff);
    ok = KolvaTest::writeFile(dir.file("v.raw"), raw) &&
         run({"--create", "v.idx", "--box", box, "--fields", "data 1*uint8"}) &&
         run({"--import", "v.raw", "--dtype", "uint8", "--ndtype", "1", "--dims", "512 512 512", "--export",
              "v.idx", "--box", box});
    path = dir.file("v.idx");
    std::remove(dir.file("v.raw").c_str());
  }
};

Dataset& dataset() {
  static Dataset* d = new Dataset;  // lives for the whole program
  return *d;
}

// The viewer with its fakes, its context and its application.
struct Scene {
  KolvaTest::FakePeerFactory fakes;
  std::unique_ptr<KolvaTest::TestApplication> app;
  std::unique_ptr<KolvaTest::OffscreenGL> context;
  std::unique_ptr<KolvaCpp::Viewer> viewer;
  Clock::time_point next;

  Scene() {
    app.reset(new KolvaTest::TestApplication("<viewer><dataset url='file://" + dataset().path +
                                             "' auto-refresh='true'/></viewer>"));
    context.reset(new KolvaTest::OffscreenGL(640, 480));
    fakes.onMakeCurrent = [this](KolvaTest::FakeCanvasPeer&) { context->makeCurrent(); };
    fakes.canvasWidth = 640;
    fakes.canvasHeight = 480;
    viewer.reset(new KolvaCpp::Viewer("Kolva viewer", 1024, 768, false));
    next = Clock::now();
  }
  ~Scene() {
    viewer.reset();
    context.reset();
    app.reset();
  }
  // One tick on the 16 ms grid.
  void tick() {
    next += std::chrono::milliseconds(16);
    std::this_thread::sleep_until(next);
    if (Clock::now() > next + std::chrono::milliseconds(16)) next = Clock::now();  // fell behind: a new grid
    KolvaTest::FakePeerFactory::timerPeer(viewer->timer)->tick();
  }
  KolvaCpp::Query& slice() { return *viewer->items[0]->query; }
  void settle() {
    for (int i = 0; i < 2000 && !slice().finished; ++i) tick();
  }
};

// The median and the 90th percentile of the latencies, in milliseconds.
void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
}

void BM_ViewerCameraChangeToFirstPass(benchmark::State& state) {
  if (!dataset().ok) {
    state.SkipWithError("the converter could not make the data set");
    return;
  }
  Scene scene;
  if (!scene.context->ok() || scene.viewer->items.empty()) {
    state.SkipWithError("no viewer scene");
    return;
  }
  scene.settle();
  int turn = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    // A camera change as the input handlers make it: the view moves, then
    // viewChanged (auto-refresh stops the queries for a restart).
    scene.viewer->camera->guessPosition(scene.viewer->sceneBox, (turn++ % 3));
    const int32_t major = scene.slice().data->version.major;
    const Clock::time_point start = Clock::now();
    scene.viewer->viewChanged();
    for (;;) {
      scene.tick();
      // A restarted query publishes its first pass and goes idle.
      scene.slice().state.wait(KolvaCpp::Query::Idle);
      int32_t now;
      {
        std::lock_guard<std::mutex> lock(scene.slice().data->mutex);
        now = scene.slice().data->version.major;
      }
      if (now != major) break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    latencies.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
    scene.settle();
  }
  report(state, latencies);
}

void BM_BareQueryFirstPass(benchmark::State& state) {
  if (!dataset().ok) {
    state.SkipWithError("the converter could not make the data set");
    return;
  }
  Scene scene;  // the same view, for the same query parameters
  if (!scene.context->ok() || scene.viewer->items.empty()) {
    state.SkipWithError("no viewer scene");
    return;
  }
  scene.settle();
  KolvaCpp::Query& shown = scene.slice();
  auto volume = shown.volume;
  auto query = std::make_shared<KolvaCpp::Query>(
      volume, std::make_shared<KolvaCpp::DiskAccess>(volume->vf, "rw", false, false), true);
  query->requested = shown.requested;
  std::vector<double> latencies;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    query->start();
    query->state.wait(KolvaCpp::Query::Idle);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    latencies.push_back(seconds * 1000);
    state.SetIterationTime(seconds);
  }
  report(state, latencies);
}

BENCHMARK(BM_ViewerCameraChangeToFirstPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_BareQueryFirstPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
