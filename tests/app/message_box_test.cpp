/*
 * Drives real QMessageBox dialogs through the UI seam. A handler registered for the next modal
 * inspects each box and presses a button. A box closed without an answer must count as No.
 */
#include "app/app_state.h"
#include "support/modal_driver.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <gtest/gtest.h>

// The real boxes (no recorder installed): icon, buttons, caption and plain text.
TEST(MessageBox, KindsShowTheirIconAndButtons) {
    // Each row gives a kind, the icon and buttons it must show, the button to press and the answer
    // that press must map to. Ask appears twice, once for each button.
    struct Case {
        TBoxKind kind;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton press;
        TBoxAnswer answer;
    };
    const Case cases[] = {
        {TBoxKind::Info, QMessageBox::Information, QMessageBox::Ok, QMessageBox::Ok,
         TBoxAnswer::Ok},
        {TBoxKind::Error, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::Ok, TBoxAnswer::Ok},
        {TBoxKind::Warning, QMessageBox::Warning, QMessageBox::Ok, QMessageBox::Ok, TBoxAnswer::Ok},
        {TBoxKind::Ask, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes,
         TBoxAnswer::Yes},
        {TBoxKind::Ask, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
         TBoxAnswer::No},
    };
    // The markup and ampersand, together with the PlainText check, show that the text is displayed
    // literally.
    const QString text = QStringLiteral("<b>a.ulb</b> & more\nsecond line");
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        bool seen = false;
        testing_support::onNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // An ASSERT inside the lambda leaves only the lambda, so the seen flag is what proves
            // the handler ran.
            ASSERT_NE(box, nullptr);
            seen = true;
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Vaultry 1.0"));
            EXPECT_EQ(box->icon(), c.icon);
            EXPECT_EQ(box->standardButtons(), c.buttons);
            EXPECT_EQ(box->text(), text);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            // Clicking ends the box's modal loop, so messageBox returns with the mapped answer.
            box->button(c.press)->click();
        });
        const TBoxAnswer answer =
            App().uiSeam().messageBox(c.kind, QString::fromLatin1(TApp::Caption), text);
        EXPECT_TRUE(seen);
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(MessageBox, AskClosedWithoutAnAnswerIsNo) {
    // Closing the box by its window, without a button, must make AskBox return false.
    testing_support::onNextModal([](QWidget* modal) { modal->close(); });
    EXPECT_FALSE(App().AskBox("Overwrite?"));
}
