/*
 * Pins down the camera factory, picking rays, the viewport's effect on the projection and the
 * inputs each camera kind turns down. Cameras are built directly or through createCamera, given a
 * viewport and often a guessed position, and then judged by their public frustum and return
 * values. Handlers receive nullptr as their first argument, so the refusals tested here must not
 * depend on it.
 */
#include "appkit/camera/kolva_camera.h"

#include <gtest/gtest.h>

#include "appkit/camera/kolva_camera_lookat.h"
#include "appkit/camera/kolva_camera_ortho.h"
#include "tests/appkit/camera/kolva_camera_test_util.h"

using namespace KolvaCpp;
using KolvaTest::Near;

namespace {

TEST(CameraFactoryTest, TypesOneToFourAndNothingElse) {
  // Numbers just outside 1 to 4 give null instead of a default kind, so a caller has to check the
  // result before using it.
  EXPECT_EQ(nullptr, createCamera(0));
  EXPECT_EQ(nullptr, createCamera(5));
  EXPECT_EQ(nullptr, createCamera(-1));

  auto ortho = std::dynamic_pointer_cast<OrthoCamera>(createCamera(1));
  ASSERT_NE(nullptr, ortho);
  EXPECT_EQ(1, ortho->type);
  EXPECT_EQ(1.3, ortho->zoomFactor);

  auto lookAt = std::dynamic_pointer_cast<LookAtCamera>(createCamera(2));
  ASSERT_NE(nullptr, lookAt);
  EXPECT_EQ(2, lookAt->type);
  EXPECT_EQ(1.1, lookAt->zoomFactor);
  EXPECT_EQ(5.2, lookAt->rotationFactor);
  EXPECT_EQ(5, lookAt->panFactor);

  for (int type : {3, 4}) {
    auto camera = createCamera(type);
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(type, camera->type);
    auto base = std::dynamic_pointer_cast<LookAtCamera>(camera);
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(1.1, base->zoomFactor);
    EXPECT_EQ(5.2, base->rotationFactor);
    EXPECT_EQ(5, base->panFactor);
  }
  // The casts in the loop succeed for anything derived from LookAtCamera, so these two lines are
  // what tells types 3 and 4 apart.
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<HoverCamera>(createCamera(3)));
  EXPECT_NE(nullptr, std::dynamic_pointer_cast<FlightCamera>(createCamera(4)));
}

TEST(CameraTest, RayOfAnIdentityCameraThroughTheViewportCentre) {
  Camera camera;
  EXPECT_EQ(0, camera.type);
  camera.setViewport(0, 0, 2, 2);
  // Pixel (1, 1) of a 2 x 2 viewport is x = 1 / 2 * 2 - 1 = 0, likewise y. The tolerance of 0
  // demands exact results.
  Ray ray = camera.getRay(1, 1);
  EXPECT_TRUE(Near(ray.origin, Point3d(0, 0, -1), 0));
  EXPECT_TRUE(Near(ray.direction, Point3d(0, 0, 1), 0));

  // A viewport away from the window corner: its own corner is (-1, -1).
  camera.setViewport(10, 20, 4, 2);
  // Window x 10 gives (10 - 10) / 4 * 2 - 1 = -1; ignoring the viewport's origin would give 4.
  ray = camera.getRay(10, 20);
  EXPECT_TRUE(Near(ray.origin, Point3d(-1, -1, -1)));
  EXPECT_TRUE(Near(ray.direction, Point3d(0, 0, 1)));
}

TEST(CameraTest, RayWithFlatProjectionHasNoDirection) {
  Camera camera;
  camera.setViewport(0, 0, 10, 10);
  camera.frustum.projection = Matrix::scale(1, 1, 0);  // not invertible: the identity is used
  Ray ray = camera.getRay(5, 5);
  EXPECT_TRUE(ray.origin.isValid());
  EXPECT_TRUE(ray.direction.isValid());
}

TEST(CameraTest, SetViewportStoresAndRebuildsTheProjection) {
  LookAtCamera camera(1.1, 5.2, 5);
  camera.guessPosition(Box3d(0, 0, 0, 1, 1, 1), -1);
  camera.setViewport(3, 4, 400, 200);
  EXPECT_EQ(3, camera.frustum.viewport.x);
  EXPECT_EQ(4, camera.frustum.viewport.y);
  EXPECT_EQ(400, camera.frustum.viewport.width);
  EXPECT_EQ(200, camera.frustum.viewport.height);
  // Aspect 2: the horizontal scale is half the vertical one.
  EXPECT_DOUBLE_EQ(camera.frustum.projection(1, 1) / 2, camera.frustum.projection(0, 0));
}

// Inputs a camera kind does not handle answer false and leave its view.
TEST(CameraTest, UnhandledInputsAnswerFalse) {
  Event tap = Event::createTap(Event::MOVE, Point3d(1, 1, 0), 1);
  for (int type = 1; type <= 4; ++type) {
    auto camera = createCamera(type);
    camera->setViewport(0, 0, 100, 100);
    camera->guessPosition(Box3d(0, 0, 0, 10, 10, 10), -1);
    // Copied after the set-up calls, which change the frustum themselves, so a later difference
    // can only come from the handlers.
    Frustum before = camera->frustum;
    SCOPED_TRACE(type);
    EXPECT_FALSE(camera->keyPressed(nullptr, 'q'));
    EXPECT_FALSE(camera->mouseEvent(nullptr, tap));
    if (type != Camera::Hover) {
      EXPECT_FALSE(camera->animate(nullptr));
    }
    if (type != Camera::Ortho) {
      EXPECT_FALSE(camera->mousePressed(nullptr, 1, 5, 5));
      EXPECT_FALSE(camera->mouseReleased(nullptr, 1, 5, 5));
      EXPECT_FALSE(camera->mouseDragged(nullptr, 1, 6, 6));
    } else {
      EXPECT_FALSE(camera->mouseDoubleClick(nullptr, 1, 5, 5));
    }
    EXPECT_TRUE(camera->frustum.modelview == before.modelview);
    EXPECT_TRUE(camera->frustum.projection == before.projection);
  }
}

}  // namespace
