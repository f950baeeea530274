#include "app/startup.h"

#include "app/app_state.h"
#include "app/application.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

TfrmMain::TfrmMain(std::vector<std::string> args, TScreenFactories factories, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      m_args(std::move(args)), m_factories(std::move(factories)) {
    App();
    setObjectName(QStringLiteral("frmMain"));
    setWindowTitle(QStringLiteral("Loading"));
    setFixedSize(171, 26);
    Label1 = new QLabel(QStringLiteral("Loading..."), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(5, 6);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TfrmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Dispatch from the message loop, once the window is up, not from inside show().
    if (!m_activateQueued) {
        m_activateQueued = true;
        QMetaObject::invokeMethod(this, &TfrmMain::FormActivate, Qt::QueuedConnection);
    }
}

std::unique_ptr<QDialog> TfrmMain::createScreen() {
    auto arg = [this](std::size_t i) { return i < m_args.size() ? m_args[i] : std::string(); };
    TApp& app = App();
    app.DataDir = arg(1);
    if (arg(0) == "to") {
        app.Mode = "BACKUP";
        app.BackupName = arg(2);
        return m_factories.backup();
    }
    if (arg(0) == "from") {
        app.Mode = "RESTORE";
        return m_factories.restore();
    }
    app.ErrorBox("Error starting");
    return nullptr;
}

void TfrmMain::FormActivate() {
    if (m_dispatched)
        return;
    m_dispatched = true;

    // A failure while the screen is made leaves nothing to wait for: it is shown and the run
    // ends, rather than leaving the "Loading" window up with nothing behind it.
    std::unique_ptr<QDialog> screen;
    runGuarded([&] { screen = createScreen(); });

    // The screen may have asked to end the run while it was being created.
    if (screen && !App().Terminating()) {
        QPointer<QDialog> guard(screen.get());
        screen->exec();
        if (!guard) // it deleted itself on close
            (void)screen.release();
    }
    if (screen)
        screen.release()->deleteLater();
    App().Terminate();
}

int vaultryMain(int argc, char** argv, const TScreenFactories& factories) {
    // The host's arguments are kept as given: Qt would take ones it knows (such as "-style").
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    TApplication application(argc, argv);
    runGuarded([&] {
        TfrmMain frmMain(std::move(args), factories);
        frmMain.show();
        TApplication::exec();
        // Screens released at the end are deleted before the windows go.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    });
    return 0;
}
