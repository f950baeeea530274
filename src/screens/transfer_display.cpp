/*
 * Drives a screen's progress controls for one transfer at a time. start() sets the estimate's
 * size, shows the busy labels and starts the timer. progress() passes each byte count and the bar
 * frame's width to the estimate, and transfer_progress::showProgress draws the result. tick()
 * writes the estimate's texts. stop() ends counting and restores the title; clear() also resets
 * the estimate and the controls.
 */
#include "screens/transfer_display.h"

#include "screens/transfer_progress.h"

#include <QFrame>
#include <QLabel>
#include <QTimer>

#include <utility>

TTransferDisplay::TTransferDisplay(QWidget* window, TControls controls,
                                   vaultry::TEstimateStyle style)
    : m_controls(std::move(controls)), m_style(style), m_title(window) {}

void TTransferDisplay::start(double size) {
    m_estimate.setSize(size);
    m_running = true;
    for (QLabel* shown : m_controls.shownWhileBusy)
        shown->show();
    m_controls.timer->start();
}

void TTransferDisplay::progress(std::int64_t count) {
    // Counts that arrive before start() or after stop(), such as from a listing after the upload,
    // are dropped.
    if (!m_running)
        return;
    // The first count after a retry wait hides that wait's status text.
    if (m_controls.status && !m_controls.status->isHidden())
        m_controls.status->hide();
    transfer_progress::showProgress(m_estimate.progress(count, m_controls.frame->width()),
                                    m_controls.percent, m_controls.bar, m_title);
}

void TTransferDisplay::tick() {
    const auto texts = m_estimate.tick(m_style);
    if (!texts)
        return;
    m_controls.eta->setText(QString::fromStdString(texts->eta));
    if (m_controls.speed)
        m_controls.speed->setText(QString::fromStdString(texts->speed));
    m_controls.elapsed->setText(QString::fromStdString(texts->elapsed));
}

void TTransferDisplay::status(const std::string& text) {
    if (!m_controls.status)
        return;
    m_controls.status->setText(QString::fromStdString(text));
    m_controls.status->show();
}

void TTransferDisplay::stop() {
    m_running = false;
    if (m_controls.status)
        m_controls.status->hide();
    m_controls.timer->stop();
    m_title.restore();
}

void TTransferDisplay::clear(bool captions) {
    stop();
    m_estimate.reset();
    m_controls.percent->setText(QStringLiteral("0%"));
    m_controls.bar->resize(0, m_controls.bar->height());
    if (captions) {
        m_controls.eta->setText(QStringLiteral("Calculating..."));
        if (m_controls.speed)
            m_controls.speed->setText(QStringLiteral("0"));
        m_controls.elapsed->setText(QStringLiteral("0"));
    }
    for (QLabel* shown : m_controls.shownWhileBusy)
        shown->hide();
}
