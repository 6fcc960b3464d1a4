/*
 * Runs the viewer as a child process and works it from outside: input goes in through xdotool, and
 * results are read from its captured output, its X windows and screenshots. start() has to succeed
 * before keys, clicks or taps are sent. Waiting mostly means counting a text in the output, so a
 * count is taken before an action and a larger one awaited after it. findWindows() fills windowId,
 * window and canvas, which go stale when the layout changes until settle() reads them again.
 * calibrate() must come before screenOf() and tapWorld(), which divide by the scales it measures.
 */
#include "tests/executable/palto/windowed/palto_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

namespace KolvaTest {

namespace {

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The steady clock does not jump when the system time is set, so deadlines built on it hold.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The part must not be empty,
// or the search would never move on.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// A 4 x 4 picture of one colour in the portable pixmap format.
std::string plainPicture(uint8_t r, uint8_t g, uint8_t b) {
  std::string ppm = "P6\n4 4\n255\n";
  // The 16 pixels are raw bytes, three each. Building each one from a list of chars keeps zero
  // bytes, which a C string would end at.
  for (int i = 0; i < 16; i++) ppm += std::string{char(r), char(g), char(b)};
  return ppm;
}

}  // namespace

// The configuration names the labels file, and that file its picture, by relative names; start()
// and run() launch the program in this same folder.
PaltoSession::PaltoSession() {
  const std::string image = sets.make("img", 512, 256, 1);
  writeFile(work.file("picture.ppm"), plainPicture(255, 0, 255));
  writeFile(
      work.file("labels.xml"),
      "<labels>\n"
      "  <text_label text='Label' bounding_box='20 20 0 200 60 0' size='24' background_enabled='true'/>\n"
      "  <image_label file='picture.ppm' bounding_box='300 100 0 400 200 0'/>\n"
      "</labels>\n");
  writeFile(work.file("kolva.config"), "<kolva><logfile url=\"file://" + work.file("kolva.log") +
                                           "\"/><viewer><dataset url=\"file://" + image +
                                           "\" alias=\"img\"><labels file=\"labels.xml\" show=\"true\"/>"
                                           "</dataset></viewer></kolva>\n");
}

PaltoSession::~PaltoSession() {
  // The traffic works on the program's window, so it ends before the program is killed. The check
  // of pid matters: kill() with -1 would signal every process the user may signal.
  traffic.reset();
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

bool PaltoSession::start(const std::vector<std::pair<std::string, const char*>>& env) {
  const std::string out = work.file("out.txt"), err = work.file("err.txt");
  // Mesa's GL driver leaves a few hundred bytes at exit and is unloaded
  // before LeakSanitizer looks, so its frames cannot be told from others':
  // loaded with the program, it stays, and the suppression of the driver
  // (scripts/with-xvfb) applies. The sanitizer's link-order check would
  // refuse a library loaded before its own.
  static const char* const kDriver = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";
  const bool preload = access(kDriver, R_OK) == 0;
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front: "a=1" becomes "a=1:verify_asan_link_order=0".
  const std::string asanOptions =
      std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  pid = fork();
  // The child leaves through _exit, so it never runs the exit handlers of the test program or
  // flushes its copied buffers. Status 126 means the set-up failed, 127 that the program could not
  // be run.
  if (pid == 0) {
    if (chdir(work.path().c_str()) != 0) _exit(126);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    if (preload) {
      setenv("LD_PRELOAD", kDriver, 1);
      setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    }
    // Applied after the preload settings, so a caller can replace or remove those as well. A null
    // value removes the variable.
    for (const auto& change : env) {
      if (change.second)
        setenv(change.first.c_str(), change.second, 1);
      else
        unsetenv(change.first.c_str());
    }
    execl(KOLVAPALTO_PATH, KOLVAPALTO_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return false;
  if (!findWindows()) return false;
  // The viewer opens its data set twice at start; input sent after the first could be undone by
  // the second.
  if (!waitForOutput("Changing the dataset to [img]", 2)) return false;
  // Needs the id that findWindows() stored, which xdotool prints as a decimal number.
  traffic.reset(new WindowTraffic(std::stoul(windowId)));
  // The keyboard: the window takes the X focus and hands it to the canvas.
  if (!xdotool({"windowfocus", "--sync", windowId})) return false;
  // The focus may reach the canvas late, so the first h can be lost; up to ten are sent.
  return settle(10);
}

// Input is handled in order, so a new help text proves that what was sent before h is done. With
// several attempts, each waits 3 seconds without reporting; a single one waits 30 and reports. The
// count is taken anew each round, before the key is sent.
bool PaltoSession::help(int attempts) {
  for (int attempt = 0; attempt < attempts; attempt++) {
    const int helps = int(countOf(output(), "HELP:\n"));
    if (!keys({"h"})) return false;
    if (waitForOutput("HELP:\n", helps + 1, attempts > 1 ? 3000 : 30000, attempts > 1)) return true;
  }
  ADD_FAILURE() << "keys do not reach the viewer:\n" << output();
  return false;
}

// The help comes first: places read before the earlier keys are handled could still be the old
// ones.
bool PaltoSession::settle(int attempts) { return help(attempts) && findWindows(); }

ProcessResult PaltoSession::run(const std::vector<std::pair<std::string, const char*>>& env, int timeoutMs) {
  return runProcess(KOLVAPALTO_PATH, {}, work.path(), env, timeoutMs);
}

bool PaltoSession::findWindows() {
  // The window is the one of that title whose child X window, the canvas's
  // OpenGL surface, exists (the toolkit may show others of that name while
  // it starts, and makes the child once the window shows).
  static const std::regex shape(R"(X=(-?\d+)\s+Y=(-?\d+)\s+WIDTH=(\d+)\s+HEIGHT=(\d+))");
  // Matches a child line of xwininfo such as "  0x60000a (has no name): ()  640x480+0+25
  // +100+125". The size and the last pair, the absolute position, are captured, giving a canvas of
  // 640 x 480 at 100, 125.
  static const std::regex child(
      R"(^\s+0x[0-9a-f]+ .*\s(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$)");
  std::string seen;
  auto look = [&](const std::string& id) {
    ProcessResult geometry =
        runProcess("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id}, work.path());
    ProcessResult tree = runProcess("/usr/bin/xwininfo", {"-children", "-id", id}, work.path());
    seen = geometry.out + geometry.err + tree.out + tree.err;
    std::smatch g, c;
    if (!std::regex_search(geometry.out, g, shape)) return false;
    std::istringstream treeLines(tree.out);
    std::string line;
    // found is tested before the next line is read because the match c points into line; reading
    // on would spoil it before the canvas is taken from it.
    bool found = false;
    while (!found && std::getline(treeLines, line)) found = std::regex_match(line, c, child);
    if (!found) return false;
    // Stored once both places are known, so a failed look leaves the earlier values as they were.
    windowId = id;
    window = {std::stoi(g[1]), std::stoi(g[2]), std::stoi(g[3]), std::stoi(g[4])};
    canvas = {std::stoi(c[3]), std::stoi(c[4]), std::stoi(c[1]), std::stoi(c[2])};
    return true;
  };
  const bool found = waitUntil(
      [&] {
        // Once found, the same window is looked at again; the search by title is for the first
        // time alone.
        if (!windowId.empty()) return look(windowId);
        ProcessResult ids =
            runProcess("/usr/bin/xdotool", {"search", "--name", "^Kolva viewer$"}, work.path());
        std::istringstream list(ids.out);
        std::string id;
        while (list >> id)
          if (look(id)) return true;
        return false;
      },
      60000);
  if (!found) ADD_FAILURE() << "no viewer window with its canvas: " << seen << "\n" << output();
  return found;
}

std::string PaltoSession::output() const { return readFile(work.file("out.txt")); }

bool PaltoSession::waitForOutput(const std::string& text, int count, int timeoutMs, bool quiet) const {
  const int64_t end = nowMs() + timeoutMs;
  while (countOf(output(), text) < size_t(count)) {
    if (nowMs() > end) {
      if (quiet) return false;
      ADD_FAILURE() << "waited for \"" << text << "\" x" << count << ":\n" << output();
      return false;
    }
    pause(20);
  }
  return true;
}

int PaltoSession::waitForExit(int timeoutMs) {
  // After the program has ended, pid is -1 and further calls answer the stored status. This also
  // keeps the destructor from signalling a process that got the old number.
  if (pid <= 0) return exitStatus;
  const int64_t end = nowMs() + timeoutMs;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (nowMs() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      pid = -1;
      return exitStatus = -1;
    }
    pause(20);
  }
  pid = -1;
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitStatus;
}

bool PaltoSession::keys(const std::vector<std::string>& names) {
  std::vector<std::string> args{"key", "--delay", "30"};
  args.insert(args.end(), names.begin(), names.end());
  return xdotool(args);
}

bool PaltoSession::click(int x, int y) {
  return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

std::vector<std::string> PaltoSession::tapLines() const {
  std::vector<std::string> tapped;
  for (const std::string& line : lines("PALTO"))
    if (line.rfind("INFO Tap on point (", 0) == 0) tapped.push_back(line);
  return tapped;
}

bool PaltoSession::tap(int x, int y, double* worldX, double* worldY) {
  // A click is a tap only when its press and release are handled within
  // 150 ms of each other; on a loaded machine a frame drawn between them
  // can make it a plain click, which changes nothing here. Once the click
  // has surely been handled (the help that h prints after it is out), a
  // click without its tap line is made again.
  const size_t before = tapLines().size();
  bool tapped = false;
  for (int attempt = 0; attempt < 5 && !tapped; attempt++) {
    if (!click(x, y) || !help(1)) return false;
    tapped = tapLines().size() > before;
  }
  if (!tapped) {
    ADD_FAILURE() << "no tap at " << x << " " << y;
    return false;
  }
  // taps[before] is the first tap line that was not there when this call began.
  const std::vector<std::string> taps = tapLines();
  double wx = 0, wy = 0;
  if (taps.size() <= before ||
      std::sscanf(taps[before].c_str(), "INFO Tap on point (%lf %lf)", &wx, &wy) != 2)
    return false;
  if (worldX) *worldX = wx;
  if (worldY) *worldY = wy;
  return true;
}

bool PaltoSession::calibrate() {
  if (!settle()) return false;
  // The taps lie a quarter of the canvas in from its edges, half its size apart. If screen x 200
  // and 400 give world 128 and 384, scaleX is 256 / 200 = 1.28 and offsetX is 128 - 1.28 * 200 =
  // -128.
  const int x1 = canvas.x + canvas.width / 4, y1 = canvas.y + canvas.height / 4;
  const int x2 = canvas.x + canvas.width * 3 / 4, y2 = canvas.y + canvas.height * 3 / 4;
  double wx1, wy1, wx2, wy2;
  if (!tap(x1, y1, &wx1, &wy1) || !tap(x2, y2, &wx2, &wy2)) return false;
  scaleX = (wx2 - wx1) / (x2 - x1);
  scaleY = (wy2 - wy1) / (y2 - y1);
  offsetX = wx1 - scaleX * x1;
  offsetY = wy1 - scaleY * y1;
  // A zero scale would make screenOf() divide by zero, so it counts as a failure.
  return scaleX != 0 && scaleY != 0;
}

std::array<int, 2> PaltoSession::screenOf(double x, double y) const {
  // Turns the map around and rounds to the nearest pixel: with scale 1.28 and offset -128, world
  // 256 is screen 300.
  return {int(std::lround((x - offsetX) / scaleX)), int(std::lround((y - offsetY) / scaleY))};
}

bool PaltoSession::tapWorld(double x, double y) {
  const std::array<int, 2> p = screenOf(x, y);
  return tap(p[0], p[1]);
}

bool PaltoSession::waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const int64_t end = nowMs() + timeoutMs;
  for (;;) {
    // Tested before the clock, so the condition gets at least one try even with a timeout of 0. A
    // slow condition can run past the limit.
    if (condition()) return true;
    if (nowMs() > end) return false;
    pause(50);
  }
}

bool PaltoSession::waitForScreen(const std::function<bool(const Screenshot&)>& check, int timeoutMs) const {
  return waitUntil([&] { return check(takeScreenshot()); }, timeoutMs);
}

}  // namespace KolvaTest
