// The fixture of the firm's window tests: the viewer's own fixture
// (fake peers, an offscreen context, an application whose configuration
// the test writes, data sets made by the converter) building a
// PaltoViewer, with verbs for the user's part: keys, taps and right drags
// on the canvas, commands of the menu.
#ifndef KOLVA_TESTS_EXECUTABLE_PALTO_VIEWER_FIXTURE_H
#define KOLVA_TESTS_EXECUTABLE_PALTO_VIEWER_FIXTURE_H

#include <cmath>
#include <string>

#include "executable/palto/palto_viewer.h"
#include "tests/appkit/viewer/kolva_viewer_fixture.h"
#include "tests/executable/palto/palto_test_support.h"

namespace KolvaTest {

class PaltoFixture : public ViewerFixture {
 protected:
  KolvaCpp::Viewer* makeViewer(bool, int64_t) override {
    return new KolvaCpp::PaltoViewer("Kolva viewer", 1024, 768);
  }
  KolvaCpp::PaltoViewer& palto() { return static_cast<KolvaCpp::PaltoViewer&>(*viewer); }

  // A "viewer" element with one data set "img" (a 2-D image of 512 x 256
  // samples made once per test) whose node holds children.
  std::string imageConfig(const std::string& children = std::string()) {
    if (image.empty()) image = sets.make("img", 512, 256, 1);
    return "<viewer><dataset url='" + ConvertedDatasets::fileUrl(image) + "' alias='img'>" + children +
           "</dataset></viewer>";
  }

  // A key on the canvas (a character code, shift as given); whether the
  // window used it.
  bool key(int code, bool shift = false) { return canvasPeer()->keyPress(code, shift); }
  // A short left click at window pixel (x, y), y counted from the bottom:
  // a tap.
  void tap(int x, int y) {
    const int h = canvasPeer()->height;
    canvasPeer()->press(LEFT, x, h - y);
    canvasPeer()->releaseMouse(LEFT, x, h - y);
  }
  // The window pixel (y from the bottom) that shows a world point, through
  // the camera's matrices.
  KolvaCpp::Point3d windowPoint(const KolvaCpp::Point3d& world) {
    const KolvaCpp::Frustum& f = viewer->camera->frustum;
    return (f.getViewportMatrix() * f.projection * f.modelview).transformPoint(world);
  }
  void tapWorld(double x, double y) {
    const KolvaCpp::Point3d p = windowPoint(KolvaCpp::Point3d(x, y, 0));
    tap(int(std::lround(p.x)), int(std::lround(p.y)));
  }
  // A right-button drag through window pixels, y from the bottom.
  void rightPress(int x, int y) { canvasPeer()->press(RIGHT, x, canvasPeer()->height - y); }
  void rightDrag(int x, int y) { canvasPeer()->drag(RIGHT, x, canvasPeer()->height - y); }
  void rightRelease(int x, int y) { canvasPeer()->releaseMouse(RIGHT, x, canvasPeer()->height - y); }

  std::vector<std::string> paltoLines() const { return lines("PALTO"); }

  std::string image;
};

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_EXECUTABLE_PALTO_VIEWER_FIXTURE_H
