// The converter's XML copy job: a range of HZ addresses of the first field
// of one data set (the source) copied, window by window, into another (the
// destination), each side read or written through the Access its "access"
// node configures.
//
// The job file's root element holds a "source" and a "destination" node,
// each with "url" (the data set), "from" and "to" (the HZ range, "to"
// excluded), "step" (distance between window starts, default to - from)
// and "full" (samples of one window, default step), and an "access" child
// (see createAccess). Destination windows are cut only from inside one
// source window.
//
// Bounds, checked while the job is set up (one ERROR line each, nothing
// read or written): every range is clamped to its data set's HZ range
// [0, 2^maxh) and refused when it starts beyond it; a non-empty range needs
// a positive step and full; a window's samples and validity bits must fit a
// block (the 32-bit limit of block sizes) whatever the access, so that its
// buffers always hold what an access moves; a disk source window must lie
// inside one block of its data set and a disk destination window must be
// one whole block.
//
// Threading: everything runs on the caller's thread; a pending read is
// waited for in place.
#ifndef KOLVA_EXECUTABLE_XML_JOB_H
#define KOLVA_EXECUTABLE_XML_JOB_H

#include <cstdint>
#include <string>

#include "db/access/kolva_access.h"
#include "kernel/core/kolva_memoryblock.h"
#include "kolvaio/kolva.h"

namespace KolvaCpp {

// One side of a job. The caller owns the file; the access and the buffers
// belong to the side.
struct XmlJobSide {
  const char* role = "";       // "source" or "destination", for messages
  KolvaFile* file = nullptr;   // the data set
  KolvaField* field = nullptr;  // its first field
  double time = 0.0;           // its first time step
  int64_t from = 0, to = 0, step = 0, full = 0;
  Access::Ptr access;
  MemoryBlock samples, bitmask;  // one window of this side (sized by prepareXmlJob)

  KolvaQueryBuffers buffers() {
    return KolvaMakeQueryBuffers(samples.size, samples.getData(), bitmask.size, bitmask.getData());
  }
};

// What a run did: samples moved, and windows that failed (a source read that
// answered neither 1 nor "absent", a destination write that did not answer 1).
struct XmlJobTally {
  int64_t samplesRead = 0, samplesWritten = 0;
  int64_t windowsRead = 0, windowsWritten = 0;
  int64_t readFailures = 0, writeFailures = 0;
};

// Checks both sides (see Bounds above) and clamps their ranges. False
// after one ERROR line (category "SPLIT"). Source and destination fields of
// different types or component counts are fatal.
bool checkXmlJob(XmlJobSide& src, XmlJobSide& dst);

// Sizes the window buffers of checked sides. False after "Cannot allocate
// memory".
bool allocateXmlJob(XmlJobSide& src, XmlJobSide& dst);

// checkXmlJob, then allocateXmlJob.
bool prepareXmlJob(XmlJobSide& src, XmlJobSide& dst);

// The copy loop over prepared sides, with a progress line every second.
// Failed source reads skip their window; failed writes log WARNING "Failed
// to write Range[%s,%s)". Source and destination fields must have the same
// type and component count.
XmlJobTally runXmlJob(XmlJobSide& src, XmlJobSide& dst);

// Runs the job of the XML file at path: set-up, copy loop, the closing
// lines ("Finished conversion" and the two sample counts), then the end of
// both accesses. True when every window was copied; false after an ERROR
// line when the job file cannot be read or parsed, a data set or an access
// cannot be opened, the windows are refused, memory runs out, any window
// failed to read or to write (one summary line with the counts), or the
// destination cannot finish its writes. Source and destination fields of
// different types are fatal.
bool convertXmlJob(const std::string& path);

}  // namespace KolvaCpp

#endif  // KOLVA_EXECUTABLE_XML_JOB_H
