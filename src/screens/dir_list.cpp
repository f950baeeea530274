#include "screens/dir_list.h"
#include "app/qt_text.h"

#include "screens/dir_list_sort.h"
#include "storage/upload_temp_name.h"

#include <QHeaderView>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <cctype>

namespace dir_list {

namespace {

constexpr int kTagRole = Qt::UserRole;
constexpr int kDesignWidths[] = {250, 65, 125};
// The name column never gives up more than this to the figures beside it.
constexpr int kNarrowestName = 100;

// Only the sorted column's text is read: it is the one the key is made of.
vaultry::TDirRow rowOf(const QTreeWidgetItem* item, int column) {
    vaultry::TDirRow row;
    std::string* fields[] = {&row.name, &row.size, &row.date};
    *fields[column] = item->text(column).toStdString();
    return row;
}

} // namespace

QTreeWidget* create(QWidget* parent, const QString& nameCaption) {
    auto* list = new QTreeWidget(parent);
    list->setObjectName(QStringLiteral("DirList"));
    list->setColumnCount(3);
    list->setHeaderLabels({nameCaption, QStringLiteral("Size"), QStringLiteral("Date")});
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSortingEnabled(false);
    list->header()->setSectionsClickable(true);
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(QHeaderView::Interactive); // the user may resize them
    for (int c = 0; c < 3; ++c) {
        list->setColumnWidth(c, kDesignWidths[c]);
        list->headerItem()->setData(c, kTagRole, 1);
    }
    return list;
}

bool addRows(QTreeWidget* list, const std::vector<TUlvoFileInfo>& records) {
    bool limitSeen = false;
    for (const TUlvoFileInfo& info : records) {
        std::string lower = info.FileName;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == ".limit")
            limitSeen = true;
        // A cut-off upload is never offered as a backup.
        if (!isShownAsRow(info) || isUploadTempName(info.FileName))
            continue;
        auto* row =
            new QTreeWidgetItem(list, {q(info.FileName), q(info.SizeKB + " KB"), q(info.DateText)});
        // The exact size, by which a download is known to be whole.
        const std::string bytes = DigitsOnly(info.SizeText);
        if (!bytes.empty() && bytes.size() < 19)
            row->setData(0, Qt::UserRole, QVariant::fromValue(std::stoll(bytes)));
    }
    fitColumns(list);
    return limitSeen;
}

void fitColumns(QTreeWidget* list) {
    // sizeHintForColumn is public on the item view, protected on the tree view.
    const QAbstractItemView* view = list;
    auto needed = [&](int c) {
        return std::max(view->sizeHintForColumn(c), list->header()->sectionSizeHint(c));
    };
    const int size = std::max(list->columnWidth(1), needed(1));
    const int date = std::max(list->columnWidth(2), needed(2));
    list->setColumnWidth(1, size);
    list->setColumnWidth(2, date);
    // Room beside a vertical scroll bar, so the date stays in view once the list scrolls.
    const int room = list->width() - 2 * list->frameWidth() -
                     list->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, list);
    if (list->columnWidth(0) + size + date > room)
        list->setColumnWidth(0, std::max(kNarrowestName, room - size - date));
}

std::vector<std::string> captions(const QTreeWidget* list) {
    std::vector<std::string> result;
    result.reserve(static_cast<std::size_t>(list->topLevelItemCount()));
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        result.push_back(list->topLevelItem(i)->text(0).toStdString());
    return result;
}

bool selectedCaption(const QTreeWidget* list, std::string& caption) {
    const auto selected = list->selectedItems();
    if (selected.isEmpty())
        return false;
    caption = selected.first()->text(0).toStdString();
    return true;
}

int columnTag(const QTreeWidget* list, int column) {
    const QVariant tag = list->headerItem()->data(column, kTagRole);
    return tag.isValid() ? tag.toInt() : 1;
}

void sortByColumn(QTreeWidget* list, int column) {
    if (column < 0 || column >= list->columnCount())
        return;
    const int tag = columnTag(list, column);
    if (vaultry::isSortColumn(column)) {
        QTreeWidgetItem* current = list->currentItem();
        const auto selected = list->selectedItems();
        // The texts are read once per row, not once per comparison, and the rows leave and
        // re-enter the list in one step each: taking them out one at a time costs n² moves.
        struct Keyed {
            vaultry::TDirSortKey key;
            QTreeWidgetItem* item;
        };
        const QList<QTreeWidgetItem*> taken = list->invisibleRootItem()->takeChildren();
        std::vector<Keyed> rows;
        rows.reserve(static_cast<std::size_t>(taken.size()));
        for (QTreeWidgetItem* item : taken)
            rows.push_back({vaultry::sortKey(column, rowOf(item, column)), item});
        std::stable_sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
            return vaultry::compareKeys(column, tag, a.key, b.key) < 0;
        });
        QList<QTreeWidgetItem*> sorted;
        sorted.reserve(taken.size());
        for (const Keyed& k : rows)
            sorted.append(k.item);
        list->addTopLevelItems(sorted);
        // Taking the rows out dropped the selection; the user's choice survives a sort.
        for (QTreeWidgetItem* item : selected)
            item->setSelected(true);
        if (current)
            list->setCurrentItem(current, 0, QItemSelectionModel::NoUpdate);
    }
    list->headerItem()->setData(column, kTagRole, -tag);
}

} // namespace dir_list
