// Shared checks for the camera tests.
#ifndef KOLVA_TESTS_APPKIT_CAMERA_TEST_UTIL_H
#define KOLVA_TESTS_APPKIT_CAMERA_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kernel/core/kolva_geometry.h"

namespace KolvaTest {

inline ::testing::AssertionResult Near(const KolvaCpp::Point3d& got, const KolvaCpp::Point3d& want,
                                       double eps = 1e-9) {
  if (std::fabs(got.x - want.x) <= eps && std::fabs(got.y - want.y) <= eps &&
      std::fabs(got.z - want.z) <= eps)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.toString() << ") want (" << want.toString() << ")";
}

inline ::testing::AssertionResult Near(const KolvaCpp::Matrix& got, const KolvaCpp::Matrix& want,
                                       double eps = 1e-9) {
  for (int i = 0; i < 16; ++i) {
    if (!(std::fabs(got.mat[i] - want.mat[i]) <= eps))
      return ::testing::AssertionFailure()
             << "element " << i << ": got " << got.mat[i] << " want " << want.mat[i];
  }
  return ::testing::AssertionSuccess();
}

// Window point of a model point under the frustum.
inline KolvaCpp::Point3d toWindow(const KolvaCpp::Frustum& f, const KolvaCpp::Point3d& p) {
  return (f.getViewportMatrix() * f.projection * f.modelview).transformPoint(p);
}

// Model point at window (x, y) and depth z under the frustum.
inline KolvaCpp::Point3d toModel(const KolvaCpp::Frustum& f, double x, double y, double z = 0) {
  return (f.getViewportMatrix() * f.projection * f.modelview)
      .invert()
      .transformPoint(KolvaCpp::Point3d(x, y, z));
}

}  // namespace KolvaTest

#endif  // KOLVA_TESTS_APPKIT_CAMERA_TEST_UTIL_H
