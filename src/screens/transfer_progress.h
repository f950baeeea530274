#pragma once

#include "screens/task_bar_title.h"
#include "screens/transfer_estimate.h"

class QFrame;
class QLabel;

// How the transfer screens show a transfer's progress.
namespace transfer_progress {

// Width for a bar of `barWidth` pixels: nothing below zero, and no overflow above the frame.
int barPixels(long long barWidth);

// Shows one progress report of a transfer: the percent panel, the window's title and the bar.
void showProgress(const vaultry::TProgressStep& step, QLabel* percent, QFrame* bar,
                  TTaskBarTitle& title);

} // namespace transfer_progress
