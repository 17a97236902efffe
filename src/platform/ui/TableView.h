#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace portico::platform {

// A table of cells in sections, each section with an optional header and footer title. The data
// source's functions are asked by reloadData(), which makes the cells (views) and adds them as
// subviews in order. Main thread only.
class TableView : public View {
 public:
  enum class Style { Plain, Grouped };

  struct DataSource {
    std::function<int()> numberOfSections;
    std::function<int(int section)> numberOfRows;
    std::function<std::shared_ptr<View>(int section, int row)> cell;
    std::function<std::string(int section)> titleForHeader;
    std::function<double(int section)> heightForHeader;
    std::function<std::string(int section)> titleForFooter;
    std::function<double(int section)> heightForFooter;
  };

  struct Section {
    std::string header;
    double headerHeight = 0;
    std::string footer;
    double footerHeight = 0;
    std::vector<std::shared_ptr<View>> cells;
  };

  TableView(Rect frame, Style style) : View(frame), style_(style) {}
  Style style() const { return style_; }
  void setDataSource(DataSource source) { source_ = std::move(source); }
  // Asks the data source again and replaces the cells.
  void reloadData();
  const std::vector<Section>& sections() const { return sections_; }
  // The cell at `row` of `section`, or null.
  std::shared_ptr<View> cellForRow(int section, int row) const;
  // What a row reads as: the text of the first label in the tree of its `cell` (empty for none).
  static std::string rowText(const std::shared_ptr<View>& cell);
  // Called when the user selects a row (a click, or the UI driver).
  void setOnSelectRow(std::function<void(int section, int row)> fn) {
    onSelectRow_ = std::move(fn);
  }
  bool selectsRows() const { return onSelectRow_ != nullptr; }
  // Selects the row as a user does; false when there is no such row or nothing listens.
  bool selectRow(int section, int row) {
    if (!onSelectRow_ || !cellForRow(section, row)) return false;
    auto fn = onSelectRow_;  // the handler may replace itself
    fn(section, row);
    return true;
  }

  // Room kept free at the bottom (under a keyboard, say), for the content and the scroll bar.
  double contentInsetBottom() const { return contentInsetBottom_; }
  void setContentInsetBottom(double inset) { contentInsetBottom_ = inset; }
  double scrollIndicatorInsetBottom() const { return scrollIndicatorInsetBottom_; }
  void setScrollIndicatorInsetBottom(double inset) { scrollIndicatorInsetBottom_ = inset; }

 private:
  Style style_;
  DataSource source_;
  std::vector<Section> sections_;
  std::function<void(int section, int row)> onSelectRow_;
  double contentInsetBottom_ = 0;
  double scrollIndicatorInsetBottom_ = 0;
};

}  // namespace portico::platform
