/*
 * The Qt progress window that runs one backup through ZipCtl or one restore through UnzipCtl. The
 * constructor lays out fixed-position controls and points the engine's status and message
 * callbacks at this window's handlers. The first show centres the window and, for a backup,
 * surveys what the pack will leave out. Go calls setAction, and the outcome is read straight after
 * it returns from flags the callbacks set: m_cancel, m_failed and m_lastMessage. A restore first
 * removes an earlier marker file and, on success, writes a new one for the host application.
 */
#include "archive/zip.h"
#include "app/dialog_font.h"

#include "app/app_state.h"
#include "app/form_controls.h"
#include "app/qt_text.h"
#include "archive/pack_survey.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A 39 by 41 raised label that starts at "0%", with a 13-pixel font.
QLabel* percentPanel(QWidget* parent, const char* name, int x, int y) {
    auto* panel = form_controls::raisedLabel(parent, name, "0%", x, y, 39, 41, Qt::AlignCenter);
    panel->setFont(dialog_font::msSansSerifPixels(13));
    return panel;
}

QLabel* statusLine(QWidget* parent, const char* name, const char* text, int x, int y, int width) {
    return form_controls::sunkenLabel(parent, name, text, x, y, width, 21,
                                      Qt::AlignLeft | Qt::AlignVCenter);
}

// 4 pixels a percent, not clamped: the frame cuts the bar off above 96 percent.
void showPercent(QFrame* barFrame, QLabel* percentLabel, int percent) {
    // 50 percent gives a 200-pixel bar; zero or a negative percent gives width 0.
    barFrame->resize(percent > 0 ? percent * 4 : 0, 34);
    percentLabel->setText(QString::number(percent) + QLatin1Char('%'));
}

} // namespace

using namespace form_controls;

TfrmZip::TfrmZip(QWidget* parent) : TfrmBase(parent) {
    setObjectName(QStringLiteral("frmZip"));
    setFont(dialog_font::arial(8));
    setFixedSize(437, 230);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

    pnlMajorProgressPercent = percentPanel(this, "pnlMajorProgressPercent", 6, 6);
    pnlMajorProgressContainer = sunkenFrame(this, "pnlMajorProgressContainer", 47, 6, 384, 41, 2);
    pnlMajorProgressBar = progressBar(pnlMajorProgressContainer, "pnlMajorProgressBar", 34,
                                      palette().color(QPalette::Active, QPalette::Highlight), 3);
    pnlMinorProgressPercent = percentPanel(this, "pnlMinorProgressPercent", 6, 50);
    pnlMinorProgressContainer = sunkenFrame(this, "pnlMinorProgressContainer", 45, 50, 386, 41, 2);
    pnlMinorProgressBar =
        progressBar(pnlMinorProgressContainer, "pnlMinorProgressBar", 34, QColor(0, 128, 128), 3);

    // The two progress lines show source and target at first; the status handlers later rewrite
    // them per item.
    lblProgress1 = statusLine(this, "lblProgress1", "", 6, 96, 424);
    lblProgress2 = statusLine(this, "lblProgress2", "", 6, 119, 424);
    lblStatus = statusLine(this, "lblStatus", "Press Go to start...", 6, 144, 176);
    lblFileCount = statusLine(this, "lblFileCount", "Files :", 6, 167, 176);

    lblLeftOut = named(new QLabel(this), "lblLeftOut");
    lblLeftOut->setWordWrap(true);
    lblLeftOut->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    lblLeftOut->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lblLeftOut->setTextFormat(Qt::PlainText);
    lblLeftOut->hide();

    chkencrypt = named(new QCheckBox(QStringLiteral("Encrypt Data"), this), "chkencrypt");
    chkencrypt->setGeometry(192, 146, 120, 17);
    chkencrypt->setChecked(true);

    btnGo = button(this, "btnGo", "Go", QStyle::SP_CustomBase, 272, 196, 75, 25);
    btnCancel = button(this, "btnCancel", "Close", QStyle::SP_CustomBase, 354, 196, 75, 25);
    // Tab order runs Go, then Close or Cancel, then the encrypt box.
    setTabOrder(btnGo, btnCancel);
    setTabOrder(btnCancel, chkencrypt);
    btnGo->setFocus();
    connect(btnGo, &QPushButton::clicked, this, &TfrmZip::btnGoClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmZip::btnCancelClick);

    // Each handler copies m_cancel into the engine's Cancel out-parameter, so a cancel request
    // reaches the engine at its next status report.
    ZipCtl.OnZipMajorStatus = [this](const std::string& n, int p, int& c) {
        ZipCtlZipMajorStatus(n, p, c);
    };
    ZipCtl.OnZipMinorStatus = [this](const std::string& n, int p, int& c) {
        ZipCtlZipMinorStatus(n, p, c);
    };
    ZipCtl.OnZipMessageCallback = [this](int id, int type, int p1, int p2, const std::string& s1,
                                         std::string& s2, int& rc) {
        ZipCtlZipMessageCallback(id, type, p1, p2, s1, s2, rc);
    };
    UnzipCtl.OnUnZipMajorStatus = [this](const std::string& n, int p, int& c) {
        UnzipCtlUnZipMajorStatus(n, p, c);
    };
    UnzipCtl.OnUnZipMinorStatus = [this](const std::string& n, int p, int& c) {
        UnzipCtlUnZipMinorStatus(n, p, c);
    };
    UnzipCtl.OnUnZipMessageCallback = [this](int id, int type, int p1, int p2,
                                             const std::string& s1, std::string& s2, int& rc) {
        UnzipCtlUnZipMessageCallback(id, type, p1, p2, s1, s2, rc);
    };
}

TfrmZip::~TfrmZip() = default;

void TfrmZip::showEvent(QShowEvent* event) {
    TfrmBase::showEvent(event);
    // m_shown makes FormShow run only on the first show, so the window is not re-centred or
    // re-surveyed when shown again.
    if (!m_shown) {
        m_shown = true;
        FormShow();
    }
}

void TfrmZip::FormShow() {
    // With no primary screen the window stays where Qt put it.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    if (App().Mode == "BACKUP") {
        setWindowTitle(QStringLiteral("Backup Progress"));
        lblProgress1->setText(QStringLiteral("Source - ") + sourceFolder());
        lblProgress2->setText(QStringLiteral("Target - ") + q(ZipCtl.ZIPFile));
        // Named before anything is packed, so nobody learns it at restore time. The same
        // look is taken again when packing starts.
        ZipCtl.ExcludeFollowingFlag = true;
        ZipCtl.ExcludeFollowing = ExcludeList;
        ZipCtl.RecurseFlag = false;
        ZipCtl.NoDirectoryEntriesFlag = true;
        ZipCtl.NoDirectoryNamesFlag = true;
        vaultry::PackSurvey found;
        std::string why;
        // A survey that fails shows nothing, and its reason in `why` is dropped.
        if (ZipCtl.survey(found, why) && found.leftOutAnything())
            showLeftOut(found.leftOutText());
    } else {
        setWindowTitle(QStringLiteral("Restore Progress"));
        lblProgress1->setText(QStringLiteral("Source - ") + q(UnzipCtl.ZipFile));
        lblProgress2->setText(QStringLiteral("Target - ") + q(UnzipCtl.Destination));
        // A restore offers no choice: runRestore always sets DecryptFlag.
        chkencrypt->hide();
    }
}

void TfrmZip::showLeftOut(const std::string& text) {
    // The label sits below the normal 230-pixel layout, and the window grows to fit it. If
    // heightForWidth gives 40, the label is 52 high and the window becomes 230 + 52 + 6 = 288.
    constexpr int Margin = 6, Width = 424, BaseHeight = 230;
    lblLeftOut->setText(QStringLiteral("Not in this backup (only the folder's own files are "
                                       "packed):\n") +
                        q(text));
    const int height = lblLeftOut->heightForWidth(Width) + 2 * Margin;
    lblLeftOut->setGeometry(Margin, BaseHeight, Width, height);
    lblLeftOut->show();
    setFixedSize(437, BaseHeight + height + Margin);
}

// The folder part of ItemList with its quotes removed: up to and including the last separator.
QString TfrmZip::sourceFolder() const {
    std::string items = ZipCtl.ItemList;
    std::erase(items, '"');
    size_t slash = items.rfind('/');
    return slash == std::string::npos ? QString() : q(items.substr(0, slash + 1));
}

void TfrmZip::btnGoClick() {
    // Ignores a second Go while an action runs or after Go has been disabled.
    if (m_running || !btnGo->isEnabled())
        return;
    m_cancel = 0;
    m_failed = false;
    m_lastMessage = -1;
    m_result = false;
    btnGo->setEnabled(false);
    btnCancel->setText(QStringLiteral("Cancel"));
    lblStatus->setText(QStringLiteral("Working..."));
    m_running = true;
    if (App().Mode == "BACKUP")
        runBackup();
    else
        runRestore();
}

void TfrmZip::runBackup() {
    // The password is set only when encrypting; an unchecked box leaves EncryptCode as it was.
    ZipCtl.EncryptFlag = chkencrypt->isChecked();
    if (ZipCtl.EncryptFlag)
        ZipCtl.EncryptCode = App().Password;
    ZipCtl.CompressionFactor = 9;
    ZipCtl.RecurseFlag = false;
    ZipCtl.NoDirectoryEntriesFlag = true;
    ZipCtl.NoDirectoryNamesFlag = true;
    ZipCtl.ExcludeFollowingFlag = true;
    ZipCtl.ExcludeFollowing = ExcludeList;
    ZipCtl.setAction(TZipCtl::ActionArchive);
    // m_running is cleared before close(), or closeEvent would ignore the close as a cancel.
    m_running = false;
    // An ActionStopped message also sets m_cancel, so an engine failure gives false here just as a
    // user cancel does.
    m_result = m_cancel == 0;
    close();
}

void TfrmZip::runRestore() {
    // The host reads the marker as "the restore is done": one left by an earlier restore must
    // be gone before this one can fail.
    std::string earlier;
    // On failure the engine is never started, and Go stays disabled, so this window cannot retry.
    if (!removeEarlierMarker(earlier)) {
        m_running = false;
        btnCancel->setText(QStringLiteral("Close"));
        lblStatus->setText(QStringLiteral("Restore failed."));
        App().ErrorBox("Cannot remove the marker file " + std::string(MarkerFileName) +
                       " of an earlier restore: " + earlier +
                       ". Nothing was restored; the destination is unchanged.");
        return;
    }
    UnzipCtl.DecryptCode = App().Password;
    UnzipCtl.DecryptFlag = true;
    UnzipCtl.RecurseFlag = true;
    UnzipCtl.setAction(TUnzipCtl::ActionExtract);
    m_running = false;
    btnCancel->setText(QStringLiteral("Close"));
    // The engine ended the action (its message said why): not the user's cancel.
    if (m_failed) {
        lblStatus->setText(QStringLiteral("Restore failed."));
        return;
    }
    if (m_cancel != 0) {
        lblStatus->setText(QStringLiteral("Canceled."));
        return;
    }
    m_result = true;
    lblStatus->setText(QStringLiteral("Finished."));
    // The host application learns of the restore only through the marker: a marker that
    // could not be written is said, instead of the plain success.
    QString why;
    // The marker is written only after a restore that neither failed nor was canceled.
    if (writeRestoreMarker(why))
        App().InfoBox("Complete Restore is finished.");
    else
        App().ErrorBox("The files are restored, but the marker file " +
                       std::string(MarkerFileName) + " could not be written: " + why.toStdString());
    close();
}

// A folder of that name is no marker of ours and stays; writing the marker then fails and says
// so.
bool TfrmZip::removeEarlierMarker(std::string& why) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link of this name is itself unlinked and its
    // target is left alone.
    if (::lstat(MarkerFileName, &st) != 0) {
        if (errno == ENOENT)
            return true;
        why = std::strerror(errno);
        return false;
    }
    // A directory of that name counts as success here and is left in place.
    if (S_ISDIR(st.st_mode) || ::unlink(MarkerFileName) == 0)
        return true;
    why = std::strerror(errno);
    return false;
}

// Left for the host application: empty when the data directory itself was restored, else the
// destination as UTF-16 little-endian code units, without byte-order mark or terminator.
bool TfrmZip::writeRestoreMarker(QString& why) {
    QFile marker{QString::fromLatin1(MarkerFileName)};
    // Truncate leaves the file empty when the data directory itself is the destination.
    if (!marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        why = marker.errorString();
        return false;
    }
    const QString destination = q(UnzipCtl.Destination);
    // The comparison ignores case: "/Data" and "/data" are taken as the data directory, and the
    // marker stays empty.
    if (destination.toUpper() != q(App().DataDir).toUpper()) {
        QByteArray bytes;
        bytes.reserve(destination.size() * 2);
        // Low byte first: 'A' (0x0041) is written as 0x41 then 0x00. A character outside the BMP
        // is already two surrogate units in the QString, so it becomes four bytes.
        for (QChar c : destination) {
            bytes.append(static_cast<char>(c.unicode() & 0xFF));
            bytes.append(static_cast<char>(c.unicode() >> 8));
        }
        if (marker.write(bytes) != bytes.size()) {
            why = marker.errorString();
            return false;
        }
    }
    // flush is checked because buffered bytes may fail only when pushed to the file, after write
    // reported success.
    if (!marker.flush()) {
        why = marker.errorString();
        return false;
    }
    marker.close();
    return true;
}

void TfrmZip::btnCancelClick() {
    // The button's text tells its state: "Close" when idle or done, "Cancel" while an action runs.
    if (btnCancel->text() == QStringLiteral("Close"))
        close();
    else
        m_cancel = 1;
}

void TfrmZip::reject() {
    // Escape or reject while running only asks the engine to stop; the window stays open.
    if (m_running) {
        m_cancel = 1;
        return;
    }
    TfrmBase::reject();
}

void TfrmZip::closeEvent(QCloseEvent* event) {
    if (m_running) {
        m_cancel = 1;
        // Ignoring the event keeps the window open until the engine returns.
        event->ignore();
        return;
    }
    TfrmBase::closeEvent(event);
}

void TfrmZip::ZipCtlZipMajorStatus(const std::string& ItemName, int Percent, int& Cancel) {
    showPercent(pnlMajorProgressBar, pnlMajorProgressPercent, Percent);
    lblProgress2->setText(QStringLiteral("To: ") + q(ZipCtl.ZIPFile));
    lblFileCount->setText(q(ItemName));
    // A nonzero Cancel tells the engine to stop the action.
    Cancel = m_cancel;
}

void TfrmZip::ZipCtlZipMinorStatus(const std::string& ItemName, int Percent, int& Cancel) {
    showPercent(pnlMinorProgressBar, pnlMinorProgressPercent, Percent);
    lblProgress1->setText(QStringLiteral("From : ") + sourceFolder() + q(ItemName));
    Cancel = m_cancel;
}

void TfrmZip::ZipCtlZipMessageCallback(int MsgID, int, int, int, const std::string& sz1,
                                       std::string& sz2, int&) {
    if (MsgID == vaultry::Summary) {
        // Nobody is shown it; it carries the packing and read-back times, which the benchmarks
        // driving these windows read from standard error.
        std::fprintf(stderr, "%s\n", sz1.c_str());
        return;
    }
    if (MsgID == vaultry::LeftOut) {
        showLeftOut(sz1);
        return;
    }
    // Every message other than Summary and LeftOut gets the application caption in sz2.
    sz2 = TApp::Caption;
    if (MsgID == vaultry::ActionStopped)
        m_cancel = 1;
}

void TfrmZip::UnzipCtlUnZipMajorStatus(const std::string& ItemName, int Percent, int& Cancel) {
    showPercent(pnlMajorProgressBar, pnlMajorProgressPercent, Percent);
    lblProgress1->setText(QStringLiteral("From : ") + q(UnzipCtl.ZipFile));
    lblFileCount->setText(q(ItemName));
    Cancel = m_cancel;
}

void TfrmZip::UnzipCtlUnZipMinorStatus(const std::string& ItemName, int Percent, int& Cancel) {
    showPercent(pnlMinorProgressBar, pnlMinorProgressPercent, Percent);
    lblProgress2->setText(QStringLiteral("To: ") + q(ItemName));
    Cancel = m_cancel;
}

void TfrmZip::UnzipCtlUnZipMessageCallback(int MsgID, int, int, int, const std::string&,
                                           std::string& sz2, int& rc) {
    if (MsgID == vaultry::Summary)
        return;
    // After WrongPassword, an ActionStopped shows one warning. After an earlier ActionStopped, a
    // repeat shows nothing. Both set rc to 1. Any other message gets the caption instead.
    if (MsgID == vaultry::ActionStopped &&
        (m_lastMessage == vaultry::WrongPassword || m_lastMessage == vaultry::ActionStopped)) {
        // A wrong password has already been shown; the end of the action needs no second box.
        if (m_lastMessage == vaultry::WrongPassword)
            App().WarningBox("Restore has been canceled.");
        rc = 1;
        m_cancel = 1;
    } else {
        sz2 = TApp::Caption;
        if (MsgID == vaultry::ActionStopped)
            m_cancel = 1;
    }
    // Every ActionStopped marks the restore as failed, whichever branch ran above.
    if (MsgID == vaultry::ActionStopped)
        m_failed = true;
    // The previous message id is kept so the next call can spot a WrongPassword or ActionStopped
    // followed by ActionStopped.
    m_lastMessage = MsgID;
}
