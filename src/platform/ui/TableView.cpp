/*
 * Rebuilds a table's sections from its data source and looks up their cells. reloadData() asks for
 * everything at once, and the other methods read the stored result without asking again.
 */
#include "platform/ui/TableView.h"

#include "platform/ui/Label.h"

namespace portico::platform {

void TableView::reloadData() {
  // Old cells leave the view tree before the list naming them is cleared; otherwise they would
  // stay as subviews.
  for (const Section& s : sections_) {
    for (const auto& cell : s.cells) {
      if (cell) cell->removeFromSuperview();
    }
  }
  sections_.clear();
  // Without a count function there is one section; without a row function it has no rows.
  int count = source_.numberOfSections ? source_.numberOfSections() : 1;
  for (int section = 0; section < count; ++section) {
    Section s;
    if (source_.titleForHeader) s.header = source_.titleForHeader(section);
    if (source_.heightForHeader) s.headerHeight = source_.heightForHeader(section);
    if (source_.titleForFooter) s.footer = source_.titleForFooter(section);
    if (source_.heightForFooter) s.footerHeight = source_.heightForFooter(section);
    int rows = source_.numberOfRows ? source_.numberOfRows(section) : 0;
    for (int row = 0; row < rows; ++row) {
      std::shared_ptr<View> cell = source_.cell ? source_.cell(section, row) : nullptr;
      if (cell) addSubview(cell);
      // A null cell is stored too, so that indexes keep matching row numbers.
      s.cells.push_back(std::move(cell));
    }
    sections_.push_back(std::move(s));
  }
}

std::shared_ptr<View> TableView::cellForRow(int section, int row) const {
  if (section < 0 || section >= static_cast<int>(sections_.size())) return nullptr;
  const auto& cells = sections_[static_cast<size_t>(section)].cells;
  if (row < 0 || row >= static_cast<int>(cells.size())) return nullptr;
  return cells[static_cast<size_t>(row)];
}

std::string TableView::rowText(const std::shared_ptr<View>& cell) {
  if (!cell) return {};
  if (auto label = std::dynamic_pointer_cast<Label>(cell)) return label->text();
  // Depth first: a label with empty text does not end the search, and the next sibling is tried.
  for (const auto& child : cell->subviews()) {
    std::string text = rowText(child);
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace portico::platform
