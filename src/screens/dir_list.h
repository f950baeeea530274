#pragma once

#include "storage/ulvoutils.h"

#include <QString>

#include <string>
#include <vector>

class QTreeWidget;
class QWidget;

// The report-style list of remote backups that both transfer screens show: name, "N KB" and
// date columns, one whole row selected at a time, and a per-column sort direction (its tag).
namespace dir_list {

QTreeWidget* create(QWidget* parent, const QString& nameCaption);

// Adds one row per record in order, skipping ".", ".." and the limit file, and fits the columns
// to the figures. Returns whether one of the records was the limit file (".limit" in any letter
// case).
bool addRows(QTreeWidget* list, const std::vector<TUlvoFileInfo>& records);

// Widens the size and date columns to their widest figure (never narrows them, so a width the
// user chose stays) and lets the name column give way so all three stay in view.
void fitColumns(QTreeWidget* list);

// The rows' captions, in order, for the name look-ups.
std::vector<std::string> captions(const QTreeWidget* list);

// Caption of the selected row; false when no row is selected.
bool selectedCaption(const QTreeWidget* list, std::string& caption);

// A click on a column header: sorts by that column in the direction of its tag (columns past
// the date do not sort), then reverses the tag.
void sortByColumn(QTreeWidget* list, int column);

int columnTag(const QTreeWidget* list, int column);

} // namespace dir_list
