#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/DisplayList.h"

// Cairo's drawing context, declared here so that this header needs no Cairo header.
typedef struct _cairo cairo_t;

namespace portico::platform {

class PictureCache;

// Paints the drawn items of `list` from index `from` up to (not including) `to` on `cr`, bottom
// first: fills and borders with their corners, pictures (from `pictures`) filling their places as
// their content mode says (mirrored when they are direction-bound and GTK's default direction is
// right to left), and text that belongs to no label (labels are widgets of their own,
// NativeControls), each clipped, turned and scaled as the list says and at its alpha. Main thread
// only.
void paintDisplayList(cairo_t* cr, const DisplayList& list, PictureCache& pictures, size_t from = 0,
                      size_t to = SIZE_MAX) noexcept;

}  // namespace portico::platform
