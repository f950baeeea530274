/*
 * Tests how TfrmMain dispatches the command line to a backup or restore screen, and how the run
 * ends afterwards. Screens come from injected factories that record which kind was made and close
 * themselves from the message loop. Box texts are captured by UiRecorder. The last tests check
 * that TApplication catches exceptions thrown in handlers, and that Terminate ends the running
 * loop, any loop it is nested in, and later loops until undoTermination.
 */
#include "app/app_state.h"
#include "app/startup.h"
#include "support/box_recorder.h"
#include "support/modal_driver.h"
#include "support/termination.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

#include <stdexcept>

using testing_support::UiRecorder;
using testing_support::undoTermination;
using testing_support::waitFor;

namespace {

enum class Screen { None, Backup, Restore };

class Dispatch : public ::testing::Test {
protected:
    // App() is shared by every test, so the fields dispatch fills in are cleared before each one.
    void SetUp() override {
        App().Mode.clear();
        App().DataDir.clear();
        App().BackupName.clear();
    }
    // Without this, a Terminate left over from one test would make every later event loop return
    // at once.
    void TearDown() override { undoTermination(); }

    // A screen that records how it was shown and closes itself from the message loop.
    std::unique_ptr<QDialog> makeScreen(Screen kind) {
        auto screen = std::make_unique<QDialog>();
        m_created.push_back(kind);
        m_lastScreen = screen.get();
        QDialog* raw = screen.get();
        // The single-shot timer runs once the dialog's own event loop is running. It records
        // whether the dialog is then the active modal widget, and rejects it so its exec returns.
        // Using the dialog as context drops the timer if the dialog is destroyed first.
        QTimer::singleShot(0, raw, [this, raw] {
            m_shownModal = QApplication::activeModalWidget() == raw;
            raw->reject();
        });
        return screen;
    }

    // The first factory serves "to" (backup) and the second serves "from" (restore).
    TScreenFactories factories() {
        return {[this] { return makeScreen(Screen::Backup); },
                [this] { return makeScreen(Screen::Restore); }};
    }

    UiRecorder m_ui;
    std::vector<Screen> m_created;
    QPointer<QDialog> m_lastScreen;
    bool m_shownModal = false;
};

} // namespace

TEST_F(Dispatch, CommandLineTable) {
    struct Case {
        std::vector<std::string> args;
        const char* mode;
        const char* dataDir;
        const char* backupName;
        Screen screen;
    };
    // The mode word must be exactly "to" or "from", so case changes, a leading space or another
    // word give "Error starting". "to" takes a folder and a backup name and ignores anything after
    // them. "from" takes only a folder. A folder is still recorded when the mode is unknown, and
    // no arguments leave everything empty.
    const Case cases[] = {
        {{"to", "/data", "Monday"}, "BACKUP", "/data", "Monday", Screen::Backup},
        {{"to", "/data"}, "BACKUP", "/data", "", Screen::Backup},
        {{"to"}, "BACKUP", "", "", Screen::Backup},
        {{"to", "/d ir", "a b", "extra", "more"}, "BACKUP", "/d ir", "a b", Screen::Backup},
        {{"from", "/data"}, "RESTORE", "/data", "", Screen::Restore},
        {{"from", "/data", "ignored"}, "RESTORE", "/data", "", Screen::Restore},
        {{"from"}, "RESTORE", "", "", Screen::Restore},
        {{"TO", "/data", "x"}, "", "/data", "", Screen::None},
        {{"From", "/data"}, "", "/data", "", Screen::None},
        {{" to", "/data"}, "", "/data", "", Screen::None},
        {{"backup", "/data"}, "", "/data", "", Screen::None},
        {{"", "/data"}, "", "/data", "", Screen::None},
        {{}, "", "", "", Screen::None},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        // All rows run inside one test, so the fixture's reset and the recorders are redone by
        // hand for each row.
        SetUp();
        m_ui.clear();
        m_created.clear();
        m_shownModal = false;

        TfrmMain frmMain(c.args, factories());
        // FormActivate is called directly, so dispatch runs inside this call.
        frmMain.FormActivate();

        EXPECT_EQ(App().Mode, c.mode);
        EXPECT_EQ(App().DataDir, c.dataDir);
        EXPECT_EQ(App().BackupName, c.backupName);
        if (c.screen == Screen::None) {
            EXPECT_TRUE(m_created.empty());
            ASSERT_EQ(m_ui.boxes().size(), 1u);
            EXPECT_EQ(m_ui.boxes()[0].kind, TBoxKind::Error);
            EXPECT_EQ(m_ui.boxes()[0].caption, QStringLiteral("Vaultry 1.0"));
            EXPECT_EQ(m_ui.boxes()[0].text, QStringLiteral("Error starting"));
        } else {
            EXPECT_EQ(m_created, std::vector<Screen>{c.screen});
            EXPECT_TRUE(m_shownModal);
            EXPECT_TRUE(m_ui.boxes().empty());
        }
        EXPECT_TRUE(App().Terminating()) << "the run ends after dispatch";
        undoTermination();
    }
}

TEST_F(Dispatch, RunsOnceWhenTheWindowIsFirstShownAndReleasesTheScreen) {
    TfrmMain frmMain({"from", "/data"}, factories());
    EXPECT_EQ(frmMain.windowTitle(), QStringLiteral("Loading"));
    EXPECT_EQ(frmMain.Label1->text(), QStringLiteral("Loading..."));
    EXPECT_EQ(frmMain.size(), QSize(171, 26));
    frmMain.show();
    // Showing the window only schedules dispatch. The screen appears once the event loop runs,
    // which waitFor provides.
    EXPECT_TRUE(m_created.empty()) << "dispatch waits for the message loop";
    ASSERT_TRUE(waitFor([&] { return App().Terminating(); }));
    EXPECT_EQ(m_created.size(), 1u);
    // Runs pending deleteLater calls, so a screen released that way is gone before the QPointer is
    // checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(m_lastScreen.isNull()) << "the screen is released after it closes";

    // Showing the window again, or a second activation, never opens another screen.
    undoTermination();
    frmMain.hide();
    frmMain.show();
    frmMain.FormActivate();
    QApplication::processEvents();
    EXPECT_EQ(m_created.size(), 1u);
}

// The factory calls Terminate before it returns. The screen must then never be shown, which would
// hang because it never closes itself. The 5000 ms limit and the unset shown flag prove this. The
// restore factory is null because only "to" is used.
TEST_F(Dispatch, ScreenThatEndsTheRunWhileBeingCreatedIsNotShown) {
    bool shown = false;
    QDialog* made = nullptr;
    TScreenFactories f{[&] {
                           auto screen = std::make_unique<QDialog>(); // never closes itself
                           made = screen.get();
                           QTimer::singleShot(0, screen.get(), [&] { shown = true; });
                           App().Terminate();
                           return screen;
                       },
                       nullptr};
    TfrmMain frmMain({"to", "/missing"}, f);
    QElapsedTimer clock;
    clock.start();
    frmMain.FormActivate();
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_NE(made, nullptr);
    EXPECT_FALSE(shown);
    EXPECT_TRUE(App().Terminating());
}

TEST_F(Dispatch, FailureWhileCreatingTheScreenIsShownAndEndsTheRun) {
    struct Case {
        std::function<void()> fail;
        QString message;
    };
    // A std::exception shows its what() text in a Failure box. Any other thrown value shows an
    // empty text.
    const Case cases[] = {
        {[] { throw std::runtime_error("Unable to write to /x/serv.ini"); },
         QStringLiteral("Unable to write to /x/serv.ini")},
        {[] { throw 42; }, QString()},
    };
    for (const Case& c : cases) {
        m_ui.clear();
        TScreenFactories f{[&]() -> std::unique_ptr<QDialog> {
                               c.fail();
                               return nullptr;
                           },
                           nullptr};
        TfrmMain frmMain({"to", "/data"}, f);
        frmMain.FormActivate();
        ASSERT_EQ(m_ui.boxes().size(), 1u);
        EXPECT_EQ(m_ui.boxes()[0].kind, TBoxKind::Failure);
        EXPECT_EQ(m_ui.boxes()[0].text, c.message);
        EXPECT_TRUE(App().Terminating());
        undoTermination();
    }
}

// These exceptions are thrown from timer handlers into the application object created in the test
// main. Both must be shown, and the loop must go on to the 20 ms timer. The 10 s timer only ends a
// hung run.
TEST(Application, FailureInAHandlerIsShownAndTheLoopGoesOn) {
    UiRecorder ui;
    QEventLoop loop;
    bool later = false;
    QTimer::singleShot(0, [] { throw std::runtime_error("disk on fire"); });
    QTimer::singleShot(0, [] { throw 7; });
    QTimer::singleShot(20, [&] {
        later = true;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(later);
    ASSERT_EQ(ui.texts(TBoxKind::Failure).size(), 2u);
    EXPECT_EQ(ui.texts(TBoxKind::Failure)[0], QStringLiteral("disk on fire"));
    EXPECT_EQ(ui.texts(TBoxKind::Failure)[1], QString());
}

TEST(Terminate, EndsNestedLoopsAndLaterOnesUntilUndone) {
    QEventLoop outer;
    bool innerReturned = false;
    // Terminate fires inside a nested loop, and both the inner and outer loops must return long
    // before their 10 s safety timers.
    QTimer::singleShot(0, [&] {
        QEventLoop inner;
        QTimer::singleShot(0, [] { App().Terminate(); });
        QTimer::singleShot(10000, &inner, &QEventLoop::quit);
        inner.exec();
        innerReturned = true;
    });
    QTimer::singleShot(10000, &outer, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    outer.exec();
    EXPECT_TRUE(innerReturned);
    EXPECT_TRUE(App().Terminating());

    QEventLoop later;
    QTimer::singleShot(5000, &later, &QEventLoop::quit);
    later.exec();
    // The 5000 ms timer would end this loop at about 5 s. Finishing under 4000 ms shows that the
    // loop returned at once.
    EXPECT_LT(clock.elapsed(), 4000) << "a loop started after Terminate returns at once";

    undoTermination();
    EXPECT_FALSE(App().Terminating());
    QEventLoop normal;
    QTimer::singleShot(50, &normal, &QEventLoop::quit);
    clock.restart();
    normal.exec();
    // Once termination is undone, a 50 ms loop runs its full time. The 40 ms floor allows for
    // timer slack.
    EXPECT_GE(clock.elapsed(), 40);
}
