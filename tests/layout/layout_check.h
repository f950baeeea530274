#pragma once

#include <string>
#include <vector>

class QWidget;

namespace layout_check {

// What is wrong with the text of a shown window, one line per fault (empty when nothing is):
// - a caption that does not fit its own control with the font that control really gets
//   (labels, buttons, check boxes, edit boxes, list headers and cells);
// - list columns that do not fit side by side in the list;
// - two controls whose text areas overlap or touch (closer than kMinGap pixels side by side).
std::vector<std::string> problems(QWidget* window);

constexpr int kMinGap = 3;

} // namespace layout_check
