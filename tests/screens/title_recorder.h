#pragma once

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

namespace screens_test {

// Records every title that any window takes while the object lives, with the window's object
// name, so a test can tell which windows a transfer's percentage reached.
class TitleRecorder : public QObject {
public:
    TitleRecorder() { qApp->installEventFilter(this); }
    ~TitleRecorder() override { qApp->removeEventFilter(this); }

    const std::vector<std::pair<QString, QString>>& titles() const { return m_titles; }

    // The titles one window took, in order.
    std::vector<QString> of(const QString& window) const {
        std::vector<QString> result;
        for (const auto& [name, title] : m_titles)
            if (name == window)
                result.push_back(title);
        return result;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::WindowTitleChange) {
            if (auto* w = qobject_cast<QWidget*>(watched); w && w->isWindow())
                m_titles.emplace_back(w->objectName(), w->windowTitle());
        }
        return false;
    }

private:
    std::vector<std::pair<QString, QString>> m_titles;
};

} // namespace screens_test
