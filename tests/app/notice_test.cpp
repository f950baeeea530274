/*
 * Tests the notice window behind ShowNotice, AppendNotice and HideNotice. There is at most one
 * window, a second ShowNotice replaces its text, HideNotice destroys it, and calls with no window
 * do nothing. It also checks the window's design size, font and title-bar flags.
 */
#include "app/app_state.h"
#include "app/dialog_font.h"
#include "app/messagenowait.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <gtest/gtest.h>

namespace {
// Counts top-level notice windows, so the test can show that ShowNotice reuses one rather than
// opening another.
int noticeWindows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmMessageNoWait*>(w))
            ++n;
    return n;
}
} // namespace

TEST(Notice, ShowAppendHideAndShowAgain) {
    App().ShowNotice("Connecting to server...");
    App().ShowNotice("Checking Username and Password...");
    QPointer<TfrmMessageNoWait> first = App().NoticeWindow();
    ASSERT_TRUE(first);
    EXPECT_EQ(noticeWindows(), 1);
    EXPECT_TRUE(first->isVisible());
    // The title stays "Connecting..." while the label takes the latest text.
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Connecting..."));
    EXPECT_EQ(first->lblMessage->text(), QStringLiteral("Checking Username and Password..."));

    App().AppendNotice(".");
    // "<b>" stays literal because the label is plain text.
    App().AppendNotice("<b>");
    EXPECT_EQ(first->lblMessage->text(), QStringLiteral("Checking Username and Password....<b>"));
    EXPECT_EQ(first->lblMessage->textFormat(), Qt::PlainText);

    App().HideNotice();
    // The QPointer going null shows that HideNotice destroyed the window rather than just hiding
    // it.
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(App().NoticeWindow(), nullptr);
    // With no window open, AppendNotice and HideNotice do nothing.
    App().AppendNotice("ignored");
    App().HideNotice();

    App().ShowNotice("again");
    ASSERT_NE(App().NoticeWindow(), nullptr);
    EXPECT_EQ(App().NoticeWindow()->lblMessage->text(), QStringLiteral("again"));
    EXPECT_EQ(noticeWindows(), 1);
    App().HideNotice();
    EXPECT_EQ(noticeWindows(), 0);
}

TEST(Notice, LooksAsDesigned) {
    TfrmMessageNoWait notice;
    EXPECT_EQ(notice.objectName(), QStringLiteral("frmMessageNoWait"));
    EXPECT_EQ(notice.size(), QSize(243, 34));
    EXPECT_EQ(notice.lblMessage->pos(), QPoint(5, 9));
    // Arial, or the metric-compatible family installed in its place.
    EXPECT_EQ(notice.font().family(), dialog_font::arial(8).family());
    EXPECT_EQ(notice.font().pointSize(), 8);
    const Qt::WindowFlags flags = notice.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
}
