/*
 * Provides the TUiSeam that UiRecorder installs. Each message box, beep and folder request the
 * application makes is recorded in the owning UiRecorder. Questions and folder picks are answered
 * from that recorder's queues. The destructor clears the seam from App(), so nothing is routed to
 * a recorder that is gone.
 */
#include "support/box_recorder.h"

#include <gtest/gtest.h>

namespace testing_support {

class RecorderSeam : public TUiSeam {
public:
    explicit RecorderSeam(UiRecorder& owner) : m_owner(owner) {}

    TBoxAnswer messageBox(TBoxKind kind, const QString& caption, const QString& text) override {
        // The box is recorded before onBox runs, so the callback finds it as the last entry of
        // m_boxes.
        m_owner.m_boxes.push_back({kind, caption, text});
        if (m_owner.onBox)
            m_owner.onBox(m_owner.m_boxes.back());
        // Only Ask boxes consume a queued answer; every other kind returns Ok.
        if (kind != TBoxKind::Ask)
            return TBoxAnswer::Ok;
        if (m_owner.m_answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << text.toStdString();
            return TBoxAnswer::No;
        }
        bool yes = m_owner.m_answers.front();
        m_owner.m_answers.pop_front();
        return yes ? TBoxAnswer::Yes : TBoxAnswer::No;
    }

    void beep() override { ++m_owner.m_beeps; }

    QString browseForFolder(QWidget*, const QString&) override {
        // With no folder queued, the request gets an empty QString.
        if (m_owner.m_folders.empty())
            return QString();
        QString folder = m_owner.m_folders.front();
        m_owner.m_folders.pop_front();
        return folder;
    }

private:
    UiRecorder& m_owner;
};

UiRecorder::UiRecorder() {
    App().setUiSeam(std::make_unique<RecorderSeam>(*this));
}

UiRecorder::~UiRecorder() {
    App().setUiSeam(nullptr);
}

// Queued answers and folders are kept, so answers queued ahead still apply after a clear.
void UiRecorder::clear() {
    m_boxes.clear();
    m_beeps = 0;
}

std::vector<QString> UiRecorder::texts(TBoxKind kind) const {
    std::vector<QString> out;
    for (const auto& box : m_boxes)
        if (box.kind == kind)
            out.push_back(box.text);
    return out;
}

std::vector<std::string> UiRecorder::allTexts() const {
    std::vector<std::string> out;
    out.reserve(m_boxes.size());
    for (const auto& box : m_boxes)
        out.push_back(box.text.toStdString());
    return out;
}

} // namespace testing_support
