/*
 * Checks a window's visible widgets for text that needs more room than the widget gives it, and
 * for text areas that overlap or sit too close, returning each finding as a readable line.
 * problems walks every descendant, skips the inner parts of item views and line edits, and sends
 * labels, buttons, line edits and tree lists to their own check. Each check appends its complaints
 * to out and records the rectangle its text occupies, in window coordinates, in areas. Once every
 * widget has been seen, each pair of areas is compared, except pairs where one widget lies inside
 * the other. An empty result means nothing was found.
 */
#include "layout/layout_check.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionViewItem>
#include <QTreeWidget>

#include <algorithm>

namespace layout_check {

namespace {

// One checked widget and the rectangle its text takes, kept so that every pair of widgets can be
// compared at the end.
struct TextArea {
    QWidget* widget;
    QRect rect; // in window coordinates
};

// Builds the message name from the object name, or the class name when that is empty, then the
// caption and the font family and pixel size actually resolved, as in btnOK "OK" (Sans 13 px).
std::string describe(const QWidget* w) {
    QString text;
    if (const auto* l = qobject_cast<const QLabel*>(w))
        text = l->text();
    else if (const auto* b = qobject_cast<const QAbstractButton*>(w))
        text = b->text();
    const QFontInfo info(w->font());
    return (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                      : w->objectName())
               .toStdString() +
           " \"" + text.toStdString() + "\" (" + info.family().toStdString() + " " +
           std::to_string(info.pixelSize()) + " px)";
}

std::string size(const QSize& s) {
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

// Widgets whose parts belong to a bigger control (a list's header and scroll bars, an edit
// box's buttons) are checked as part of that control.
bool insideCompound(const QWidget* w, const QWidget* window) {
    // Walks up to but not including the window, so a widget placed directly in the window never
    // counts as a part.
    for (const QWidget* p = w->parentWidget(); p && p != window; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractItemView*>(p) || qobject_cast<const QLineEdit*>(p))
            return true;
    }
    return false;
}

QRect inWindow(const QWidget* w, const QRect& local, const QWidget* window) {
    // Only the top-left corner is mapped; the size is kept as it is.
    return QRect(w->mapTo(window, local.topLeft()), local.size());
}

QString plainCaption(QString text) {
    // Removes the & marks that flag shortcut letters, since they take no width on screen.
    return text.remove(QLatin1Char('&'));
}

// A label: the rectangle its text really takes, and whether that fits the label.
void checkLabel(QLabel* l, const QWidget* window, std::vector<std::string>& out,
                std::vector<TextArea>& areas) {
    if (l->text().isEmpty())
        return;
    const QFontMetrics fm(l->font());
    // The text may only use the contents area less the label's margin on every side.
    QRect box = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    // A negative indent is the label's default, which leaves the indent to the frame.
    if (l->frameWidth() > 0 && l->indent() < 0) {
        // A framed label indents its text by half an 'x' on the side it is aligned to.
        const int indent = fm.horizontalAdvance(QLatin1Char('x')) / 2;
        if (l->alignment() & Qt::AlignLeft)
            box.adjust(indent, 0, 0, 0);
        else if (l->alignment() & Qt::AlignRight)
            box.adjust(0, 0, -indent, 0);
    }
    if (l->wordWrap()) {
        // With wrapping only the needed height is compared, and the whole box is recorded as the
        // text area.
        const QRect needed =
            fm.boundingRect(box, int(l->alignment()) | Qt::TextWordWrap, l->text());
        if (needed.height() > box.height())
            out.push_back(describe(l) + " needs " + std::to_string(needed.height()) +
                          " px of height, has " + std::to_string(box.height()));
        areas.push_back({l, inWindow(l, box, window)});
        return;
    }
    const QStringList lines = l->text().split(QLatin1Char('\n'));
    int width = 0;
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    // The first line takes the font height, each further line the line spacing: three lines with
    // height 16 and spacing 17 need 16 + 2 × 17 = 50 px.
    const int height = fm.height() + (int(lines.size()) - 1) * fm.lineSpacing();
    const QSize text(width, height);
    // One pixel of height is let pass.
    if (width > box.width() || height > box.height() + 1)
        out.push_back(describe(l) + " needs " + size(text) + ", has " + size(box.size()));
    // The text block is placed inside the box by the label's alignment, so the overlap test sees
    // where the text lies, not the whole label.
    const QRect placed = QStyle::alignedRect(l->layoutDirection(), l->alignment(), text, box);
    areas.push_back({l, inWindow(l, placed, window)});
}

void checkButton(QAbstractButton* b, const QWidget* window, std::vector<std::string>& out,
                 std::vector<TextArea>& areas) {
    const QFontMetrics fm(b->font());
    const QString text = plainCaption(b->text());
    QStyle* style = b->style();
    int available = 0;
    int needed = fm.horizontalAdvance(text);
    // For a check box the room is the contents area beside the indicator, as the style lays it
    // out.
    if (auto* check = qobject_cast<QCheckBox*>(b)) {
        QStyleOptionButton opt;
        opt.initFrom(check);
        opt.text = check->text();
        opt.iconSize = check->iconSize();
        available = style->subElementRect(QStyle::SE_CheckBoxContents, &opt, check).width();
    } else {
        const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, b);
        const int margin = style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
        // Other buttons lose frame and margin on both sides: an 80 px wide button with frame 2 and
        // margin 6 leaves 80 − 2 × 8 = 64 px.
        available = b->width() - 2 * (frame + margin);
        if (!b->icon().isNull())
            needed += b->iconSize().width() + 4;
    }
    // Height is only compared against one line of the font.
    if (needed > available || fm.height() > b->height())
        out.push_back(describe(b) + " needs " + std::to_string(needed) + " px, has " +
                      std::to_string(available) + " (control " + size(b->size()) + ")");
    areas.push_back({b, inWindow(b, b->rect(), window)});
}

void checkEdit(QLineEdit* e, const QWidget* window, std::vector<std::string>& out,
               std::vector<TextArea>& areas) {
    // Only the height is checked, against the edit's own minimum size hint.
    if (e->minimumSizeHint().height() > e->height())
        out.push_back(describe(e) + " needs " + std::to_string(e->minimumSizeHint().height()) +
                      " px of height, has " + std::to_string(e->height()));
    areas.push_back({e, inWindow(e, e->rect(), window)});
}

void checkList(QTreeWidget* list, const QWidget* window, std::vector<std::string>& out,
               std::vector<TextArea>& areas) {
    QHeaderView* header = list->header();
    const QFontMetrics headerFm(header->font());
    // A header caption needs its text width plus the style's header margin on both sides.
    const int headerMargin = list->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
    int total = 0;
    for (int c = 0; c < list->columnCount(); ++c) {
        if (list->isColumnHidden(c))
            continue;
        const int width = list->columnWidth(c);
        total += width;
        const QString caption = list->headerItem()->text(c);
        const int captionNeeds = headerFm.horizontalAdvance(caption) + 2 * headerMargin;
        if (captionNeeds > width)
            out.push_back("column \"" + caption.toStdString() + "\" header needs " +
                          std::to_string(captionNeeds) + " px, has " + std::to_string(width));
        // Cells are measured by the list's item delegate with the list's font, and only top-level
        // rows are checked.
        QStyleOptionViewItem opt;
        opt.initFrom(list->viewport());
        opt.font = list->font();
        opt.fontMetrics = QFontMetrics(list->font());
        for (int r = 0; r < list->topLevelItemCount(); ++r) {
            const QModelIndex index = list->model()->index(r, c);
            const int needs = list->itemDelegate()->sizeHint(opt, index).width();
            if (needs > width)
                out.push_back("column \"" + caption.toStdString() + "\" cell \"" +
                              list->topLevelItem(r)->text(c).toStdString() + "\" needs " +
                              std::to_string(needs) + " px, has " + std::to_string(width));
        }
    }
    // The widths of the visible columns are summed and compared with the viewport, which excludes
    // the frame and any scroll bar.
    if (total > list->viewport()->width())
        out.push_back("the list's columns take " + std::to_string(total) + " px, the list shows " +
                      std::to_string(list->viewport()->width()));
    areas.push_back({list, inWindow(list, list->rect(), window)});
}

bool overlap(const QRect& a, const QRect& b) {
    // Only a's left and right sides are widened by kMinGap, so side-by-side areas closer than
    // kMinGap px are flagged, while areas stacked edge to edge vertically are not.
    return a.adjusted(-kMinGap, 0, kMinGap, 0).intersects(b);
}

bool contains(const QWidget* outer, const QWidget* inner) {
    // A widget is not its own container, so equal pointers give false.
    return outer != inner && outer->isAncestorOf(inner);
}

} // namespace

std::vector<std::string> problems(QWidget* window) {
    std::vector<std::string> out;
    std::vector<TextArea> areas;
    // findChildren returns every descendant, not just direct children.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisible() || insideCompound(w, window))
            continue;
        // The first matching type wins, so a QCheckBox is handled as a button.
        if (auto* l = qobject_cast<QLabel*>(w))
            checkLabel(l, window, out, areas);
        else if (auto* b = qobject_cast<QAbstractButton*>(w))
            checkButton(b, window, out, areas);
        else if (auto* e = qobject_cast<QLineEdit*>(w))
            checkEdit(e, window, out, areas);
        else if (auto* t = qobject_cast<QTreeWidget*>(w))
            checkList(t, window, out, areas);
    }
    // Each unordered pair is compared once, with j starting after i.
    for (std::size_t i = 0; i < areas.size(); ++i) {
        for (std::size_t j = i + 1; j < areas.size(); ++j) {
            const TextArea& a = areas[i];
            const TextArea& b = areas[j];
            // Pairs where one widget holds the other are skipped, because the inner one lies
            // within the outer by construction.
            if (contains(a.widget, b.widget) || contains(b.widget, a.widget))
                continue;
            if (overlap(a.rect, b.rect))
                out.push_back(describe(a.widget) + " and " + describe(b.widget) +
                              " overlap or touch");
        }
    }
    return out;
}

} // namespace layout_check
