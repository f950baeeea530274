#pragma once

#include "app/app_state.h"

#include <QString>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct RecordedBox {
    TBoxKind kind;
    QString caption;
    QString text;
};

// Installs itself as the application's UI seam for the lifetime of the object and records
// every box, beep and folder request. Answers to Ask boxes and folder requests are queued by
// the test; an Ask box with no queued answer fails the test and answers No, and so does any
// box for which onBox returns false.
class UiRecorder {
public:
    UiRecorder();
    ~UiRecorder();
    UiRecorder(const UiRecorder&) = delete;
    UiRecorder& operator=(const UiRecorder&) = delete;

    void queueAnswer(bool yes) { m_answers.push_back(yes); }
    void queueFolder(const QString& folder) { m_folders.push_back(folder); }
    // Called for every box as it is shown (inside its would-be modal loop).
    std::function<void(const RecordedBox&)> onBox;

    const std::vector<RecordedBox>& boxes() const { return m_boxes; }
    int beeps() const { return m_beeps; }
    void clear();
    // Texts of the boxes of one kind, in order.
    std::vector<QString> texts(TBoxKind kind) const;
    // Texts of every box, in order.
    std::vector<std::string> allTexts() const;

private:
    friend class RecorderSeam;
    std::vector<RecordedBox> m_boxes;
    std::deque<bool> m_answers;
    std::deque<QString> m_folders;
    int m_beeps = 0;
};

} // namespace testing_support
