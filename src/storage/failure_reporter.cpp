/*
 * Carries out the one-box rule. begin takes a baseline of cancels, requestFailed shows a text
 * unless silenced, and report folds the operation's text and the request's text into one box.
 */
#include "storage/failure_reporter.h"

#include "app/app_state.h"
#include "base/wait.h"

TFailureReporter::TFailureReporter() : m_cancelsAtStart(vaultry::cancelCount()) {}

void TFailureReporter::begin() {
    m_cancelsAtStart = vaultry::cancelCount();
    m_shown = false;
    m_failure.clear();
}

void TFailureReporter::requestFailed(const std::string& text, bool aborted) {
    if (silent(aborted) || text.empty())
        return;
    show(text);
}

void TFailureReporter::show(const std::string& text) {
    m_shown = true;
    m_shownText = text;
    App().ErrorBox(text);
}

void TFailureReporter::report(const std::string& ftpError, bool aborted) {
    if (aborted || gaveUp())
        return;
    std::string text = m_failure;
    // The request text is added only when no box was shown yet and it differs from the text last
    // shown.
    if (!m_shown && !ftpError.empty() && ftpError != m_shownText)
        text += (text.empty() ? "" : "\n") + ftpError;
    if (!text.empty())
        App().ErrorBox(text);
    // Marked shown even when nothing was shown, so a later report adds no request text.
    m_shown = true;
    m_failure.clear();
}

bool TFailureReporter::gaveUp() const {
    // Any cancel since begin, or since construction, counts as giving up.
    return vaultry::cancelCount() != m_cancelsAtStart;
}
