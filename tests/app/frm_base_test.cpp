/*
 * Tests TfrmBase key and window behaviour. Enter moves focus to the next control instead of
 * reaching the control or the default button. Other keys and windows that are not TfrmBase get
 * their keys as usual. Minimising one window minimises the other shown windows. The dialog opens
 * at its design size.
 */
#include "app/frm_base.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace {

class EnterDialog : public ::testing::Test {
protected:
    // The dialog is shown, activated and given a pass of the event loop, so focus is real before
    // any key is sent.
    void SetUp() override {
        auto* layout = new QVBoxLayout(&m_dialog);
        m_first = new QLineEdit(QStringLiteral("one"), &m_dialog);
        m_second = new QLineEdit(QStringLiteral("two"), &m_dialog);
        m_ok = new QPushButton(QStringLiteral("OK"), &m_dialog);
        // A default button lets the test prove that Enter does not press it.
        m_ok->setDefault(true);
        layout->addWidget(m_first);
        layout->addWidget(m_second);
        layout->addWidget(m_ok);
        m_dialog.show();
        m_dialog.activateWindow();
        m_first->setFocus();
        QApplication::processEvents();
    }

    TfrmBase m_dialog;
    QLineEdit* m_first = nullptr;
    QLineEdit* m_second = nullptr;
    QPushButton* m_ok = nullptr;
};

} // namespace

TEST_F(EnterDialog, EnterMovesFocusAndTypesNothing) {
    QSignalSpy returnPressed(m_first, &QLineEdit::returnPressed);
    QSignalSpy clicked(m_ok, &QPushButton::clicked);
    // Both the main Return key and the keypad Enter are checked, and each press starts from the
    // first edit.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        m_first->setFocus();
        QTest::keyClick(m_first, key);
        EXPECT_TRUE(m_second->hasFocus()) << "key " << key;
    }
    EXPECT_EQ(m_first->text(), QStringLiteral("one"));
    EXPECT_EQ(returnPressed.count(), 0);
    EXPECT_EQ(clicked.count(), 0) << "Enter must not press the default button";
    EXPECT_TRUE(m_dialog.isVisible());

    // From the last edit, Enter moves focus on to the button.
    QTest::keyClick(m_second, Qt::Key_Return);
    EXPECT_TRUE(m_ok->hasFocus());
}

TEST_F(EnterDialog, OtherKeysReachTheControl) {
    QTest::keyClicks(m_first, QStringLiteral("x y"));
    EXPECT_EQ(m_first->text(), QStringLiteral("onex y"));
    EXPECT_TRUE(m_first->hasFocus());
}

// The other window is a plain QWidget, so Enter reaches its edit and returnPressed fires once.
TEST_F(EnterDialog, EnterInAnotherWindowIsLeftAlone) {
    QWidget other;
    auto* edit = new QLineEdit(&other);
    other.show();
    QSignalSpy returnPressed(edit, &QLineEdit::returnPressed);
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(returnPressed.count(), 1);
}

TEST(FrmBase, MinimisingOneMinimisesEveryWindowAndRestoringBringsThemBack) {
    QWidget main;
    main.show();
    TfrmBase dialog;
    dialog.show();
    QWidget hidden; // never shown: stays as it is
    QApplication::processEvents();

    // Each change is followed by processEvents, so the state change reaches the other windows
    // before they are checked.
    dialog.showMinimized();
    QApplication::processEvents();
    EXPECT_TRUE(dialog.isMinimized());
    EXPECT_TRUE(main.isMinimized());
    EXPECT_FALSE(hidden.isVisible());

    dialog.showNormal();
    QApplication::processEvents();
    EXPECT_FALSE(dialog.isMinimized());
    EXPECT_FALSE(main.isMinimized());
}

TEST(FrmBase, DesignSize) {
    TfrmBase dialog;
    EXPECT_EQ(dialog.size(), QSize(696, 480));
    EXPECT_TRUE(dialog.windowFlags() & Qt::WindowMinimizeButtonHint);
}
