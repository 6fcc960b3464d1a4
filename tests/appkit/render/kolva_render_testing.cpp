/*
 * Captures the OpenGL state around a draw so that two snapshots can be compared; apart from the
 * matrix depths, taken from GLState, it queries the current context directly.
 */
#include "tests/appkit/render/kolva_render_testing.h"

#include <GL/glew.h>

namespace KolvaRenderTesting {

GLSnapshot snapshot(const GLState& gl) {
  GLSnapshot s;
  s.modelviewDepth = gl.getStackSize(false);
  s.projectionDepth = gl.getStackSize(true);
  GLint active = 0;
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  const GLenum targets[3] = {GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_3D};
  for (int unit = 0; unit < 2; ++unit) {
    // Texture enables belong to the active unit, so each unit is selected before its query; 2-D on
    // unit 1 lands at 3 * 1 + 1 = 4.
    glActiveTexture(GL_TEXTURE0 + unit);
    for (int t = 0; t < 3; ++t) s.targets[3 * unit + t] = glIsEnabled(targets[t]) ? 1 : 0;
  }
  // Restores the caller's unit, or the snapshot itself would alter later texture calls.
  glActiveTexture(GLenum(active));
  GLint program = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &program);
  s.program = program;
  for (int i = 0; i < 8; ++i) s.clipPlanes[i] = glIsEnabled(GL_CLIP_PLANE0 + i) ? 1 : 0;
  return s;
}

std::ostream& operator<<(std::ostream& out, const GLSnapshot& s) {
  out << "{modelview " << s.modelviewDepth << " projection " << s.projectionDepth << " targets";
  for (int t : s.targets) out << " " << t;
  out << " program " << s.program << " clip";
  for (int c : s.clipPlanes) out << " " << c;
  return out << "}";
}

void unbindPackBuffer() { glBindBuffer(GL_PIXEL_PACK_BUFFER, 0); }

bool isEnabled(unsigned feature) { return glIsEnabled(GLenum(feature)) == GL_TRUE; }

}  // namespace KolvaRenderTesting
