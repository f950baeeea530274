/*
 * Puts one progress step on screen: the percent label, the window title through TTaskBarTitle, and
 * the bar, whose width changes while its height stays.
 */
#include "screens/transfer_progress.h"

#include <QFrame>
#include <QLabel>

#include <algorithm>

namespace transfer_progress {

int barPixels(long long barWidth) {
    // A step at 0% carries barWidth -2, which becomes 0 here.
    return static_cast<int>(std::clamp<long long>(barWidth, 0, 32767));
}

void showProgress(const vaultry::TProgressStep& step, QLabel* percent, QFrame* bar,
                  TTaskBarTitle& title) {
    percent->setText(QString::fromStdString(step.percentText));
    title.show(QString::fromStdString(step.titleText));
    bar->resize(barPixels(step.barWidth), bar->height());
}

} // namespace transfer_progress
