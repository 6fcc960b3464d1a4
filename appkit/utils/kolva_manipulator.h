// Manipulator: the viewer's 3-D transform widget. Fitted to a box (in the
// coordinates of a target matrix), it draws three axis handles (lines, or
// rings in rotate mode) around the box and turns drags on a handle into a
// translation along, a scaling along or a rotation about a world axis,
// written into the target matrix.
//
// Input arrives as pick rays in world coordinates, so the widget knows
// nothing of screens or cameras. Handle units: the frame target *
// handleMatrix maps the segments -1..1 along x, y and z (and the unit
// circles about them) onto the box, scaled by its largest extent / sqrt(2).
//
// Ownership: the target matrix belongs to the caller and must outlive the
// attachment. Threading: message thread only.
#ifndef KOLVA_APPKIT_UTILS_MANIPULATOR_H
#define KOLVA_APPKIT_UTILS_MANIPULATOR_H

#include "kernel/core/kolva_geometry.h"

namespace KolvaCpp {

class GLState;

class Manipulator {
 public:
  enum Mode { Translate = 0, Scale = 1, Rotate = 2 };
  enum Kind { Press = 0, Move = 1, Release = 2 };

  // Rotate mode, nothing attached, nothing selected.
  Manipulator() = default;

  // Sets the mode; nothing selected, no drag.
  void setMode(int mode);

  // Fits the handles to the box and edits *target from now on (not owned;
  // may be null). Nothing selected, no drag. A box whose corners are not
  // finite or whose minimum exceeds its maximum keeps the previous fit.
  void attach(const Box3d& box, Matrix* target);

  // kind: Press, Move (a drag, or a move without a button) or Release; ray:
  // origin and unit direction in world coordinates. A press picks the
  // handle under the ray and starts a drag when there is one; a move while
  // dragging edits the target, a move without a drag only re-picks the
  // highlighted handle; a release ends everything. Ignored (no change at
  // all) without a valid box, without a target, with a target or a ray
  // that is not finite, and for other kinds. A drag step that would make
  // the target not finite leaves it unchanged. Reads the keyboard
  // modifiers for scaling: shift scales all axes, ctrl keeps the opposite
  // face of the box in place.
  void mouseEvent(int kind, const Ray& ray);

  // Draws the handles in the target's frame (the selected one yellow);
  // lighting off while drawing, switched on afterwards. Nothing without a
  // valid box or a target.
  void glRender(GLState& gl);

  // True while both corners are finite and the minimum is at most the
  // maximum on every axis.
  bool hasValidBox() const;

  double size = 0.1;  // pick tolerance in handle units
  Box3d box;          // the box the handles are fitted to
  int selected = -1;  // handle under the pointer or dragged: 0 x, 1 y, 2 z, -1 none
  bool dragging = false;
  int mode = Rotate;
  Matrix handleMatrix;       // handle units onto the box
  Matrix* target = nullptr;  // the matrix edited (not owned)
  Matrix frame;              // target * handleMatrix at the last pick
  Matrix inverseFrame;
  Point3d axisX, axisY, axisZ;  // unit world directions of frame's columns
  Point3d center;               // frame's translation column
  double lastAngle = 0;         // rotation angle at the previous event
  double lastValue = 0;         // axis coordinate at the previous event
  int grabSign = 1;             // +1 or -1: the half of the axis grabbed
};

}  // namespace KolvaCpp

#endif  // KOLVA_APPKIT_UTILS_MANIPULATOR_H
