#pragma once

#include "screens/task_bar_title.h"
#include "screens/transfer_estimate.h"

#include <cstdint>
#include <string>
#include <vector>

class QFrame;
class QLabel;
class QTimer;
class QWidget;

// How a transfer screen shows its one transfer: the percent panel and the bar, the percentage
// in the window's title, and the one-second estimate with its labels. The backup and the restore
// screen differ only in their controls and in where the rate goes (TEstimateStyle).
class TTransferDisplay {
public:
    struct TControls {
        QLabel* percent = nullptr;
        QFrame* frame = nullptr; // the bar's frame: the bar's full width
        QFrame* bar = nullptr;
        QLabel* eta = nullptr;
        QLabel* speed = nullptr; // nullptr: the rate goes with the remaining time
        QLabel* elapsed = nullptr;
        QTimer* timer = nullptr;             // the estimate's one-second timer
        std::vector<QLabel*> shownWhileBusy; // hidden until a transfer starts
        QLabel* status = nullptr;            // what a transfer waiting to go on is doing
    };

    TTransferDisplay(QWidget* window, TControls controls, vaultry::TEstimateStyle style);

    // A transfer of `size` bytes starts: progress counts, its labels show, the estimate runs.
    void start(double size);
    // The transfer's size is better known now (an archive sent while it is packed).
    void resize(double size) { m_estimate.setSize(size); }
    // A progress event of the transfer; ignored while none runs.
    void progress(std::int64_t count);
    // A tick of the estimate timer.
    void tick();
    // The transfer broke and waits to go on: `text` shows until it moves again or ends. The
    // figures stay as they were, so the bar goes on from where the transfer resumes.
    void status(const std::string& text);
    // The transfer is over: progress is ignored from now on (a listing after it is a transfer
    // too), the timer stops and the window's own title comes back. Its last figures stay.
    void stop();
    // After a transfer that failed or was aborted: stopped, and the percent, the bar and the
    // counters start again from nothing; the labels hide, with their first captions back when
    // `captions` (an abort keeps the last figures until the next transfer's first estimate).
    void clear(bool captions);
    // The counters start again from nothing (the restore screen's download page is shown).
    void resetCounters() { m_estimate.reset(); }

private:
    TControls m_controls;
    vaultry::TEstimateStyle m_style;
    TTaskBarTitle m_title;
    vaultry::TTransferEstimate m_estimate;
    bool m_running = false;
};
