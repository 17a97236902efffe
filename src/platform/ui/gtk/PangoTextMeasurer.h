#pragma once

#include <memory>

#include "platform/ui/TextMeasurer.h"

namespace portico::platform {

// Measures text with Pango and the desktop's fonts (the sans-serif family at the font's size in
// points, one point one pixel), as the GTK shell draws labels. Needs no display. Main thread only.
class PangoTextMeasurer final : public TextMeasurer {
 public:
  PangoTextMeasurer();
  ~PangoTextMeasurer() override;
  Size sizeOfText(std::string_view text, const Font& font, Size constraint) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace portico::platform
