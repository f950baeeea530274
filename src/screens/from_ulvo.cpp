/*
 * Runs the restore wizard. The constructor builds three stacked pages, the timers and the
 * connections, wires the TVaultry callbacks, and calls FormCreate, which checks the data directory
 * and starts Timer1; its single timeout opens the session. Once connected the list fills and Next
 * becomes usable; Next copies the selection onto page 2, Download fetches into the work folder
 * while TTransferDisplay shows progress, and page 3 unpacks the archive with TfrmZip and closes.
 * m_downloading, m_aborted and m_closing are shared by the download, the Abort button and reject,
 * and the destructor keeps an archive that was never restored.
 */
#include "screens/from_ulvo.h"
#include "app/dialog_font.h"
#include "app/qt_text.h"

#include "app/app_state.h"
#include "app/form_controls.h"
#include "archive/zip.h"
#include "screens/data_dir_check.h"
#include "screens/dir_list.h"
#include "screens/screen_window.h"
#include "screens/session_start.h"
#include "storage/storage_client.h"
#include "storage/ulvoutils.h"

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

constexpr int kClientWidth = 463;
constexpr int kClientHeight = 365;
// The strip at the foot of page 1 that holds its buttons.
constexpr int kBottomBar = 41;

QLabel* heading(QWidget* parent, const char* name, const char* text) {
    return form_controls::sunkenLabel(parent, name, text, 0, 0, kClientWidth, 23,
                                      Qt::AlignLeft | Qt::AlignVCenter);
}

} // namespace

using namespace form_controls;

TfrmFromUlvo::TfrmFromUlvo(QWidget* parent) : TfrmBase(parent) {
    screen_window::setUp(*this, "frmFromUlvo",
                         "ULVO Emergency Backup System 1.0 - Get File From Server", kClientWidth,
                         kClientHeight);
    buildPages();
    buildChoosePage();
    buildDownloadPage();
    buildRestorePage();
    createTimers();
    // Made only here, because every control it is handed exists only after the page builders and
    // createTimers have run.
    m_display.emplace(this,
                      TTransferDisplay::TControls{ProgressPercent,
                                                  ProgressBarBoundry,
                                                  ProgressBar,
                                                  lbleta,
                                                  nullptr,
                                                  lblelap,
                                                  DownEstimate,
                                                  {lbleta, lblelap},
                                                  lblStatus},
                      vaultry::TEstimateStyle::Restore);
    connectHandlers();

    // The callbacks below reach m_display, which exists by now.
    m_vaultry = std::make_unique<TVaultry>(this);
    m_vaultry->OnConnected = [this](TVaultry&) { connectedHandler(); };
    // The callback's bool& is left alone; an abort goes through StopTransfer instead.
    m_vaultry->OnProgress = [this](vaultry::TFtpClient&, std::int64_t count, bool&) {
        progressHandler(count);
    };
    m_vaultry->OnRetryWait = [this](TVaultry&, const std::string& status) {
        m_display->status(status);
    };
    // FormCreate comes last because it may start Timer1, and the session must find every control
    // built.
    pgcMain->setCurrentWidget(TabSheet1);
    FormCreate();
}

void TfrmFromUlvo::buildPages() {
    pgcMain = named(new QStackedWidget(this), "pgcMain");
    pgcMain->setGeometry(0, 0, kClientWidth, kClientHeight);
    TabSheet1 = named(new QWidget, "TabSheet1");
    TabSheet2 = named(new QWidget, "TabSheet2");
    TabSheet3 = named(new QWidget, "TabSheet3");
    // The order of addWidget fixes the pages' indices: choose, download, restore.
    for (QWidget* page : {TabSheet1, TabSheet2, TabSheet3})
        pgcMain->addWidget(page);
}

// Page 1: choose.
void TfrmFromUlvo::buildChoosePage() {
    Panel5 = heading(TabSheet1, "Panel5", " Select file to download.");
    DirList = dir_list::create(TabSheet1, QStringLiteral("Name"));
    // 365 - 23 - 41 leaves the list 301 pixels high between the heading and the button strip.
    DirList->setGeometry(0, 23, kClientWidth, kClientHeight - 23 - kBottomBar);
    const int barTop = kClientHeight - kBottomBar;
    btnDownloadNext = button(TabSheet1, "btnDownloadNext", "Next", QStyle::SP_ArrowRight, 191,
                             barTop + 8, 75, 25);
    btnDownloadNext->setLayoutDirection(Qt::RightToLeft); // glyph on the right
    btnDownloadNext->setEnabled(false);                   // until the list has been filled
    btnClose = button(TabSheet1, "btnClose", "Close", QStyle::SP_DialogCloseButton, 377, barTop + 8,
                      75, 25);
}

// Page 2: download.
void TfrmFromUlvo::buildDownloadPage() {
    const QFont sansSerif = dialog_font::msSansSerif(8);
    Panel2 = heading(TabSheet2, "Panel2", " Start download process.");
    Shape1 = named(new QFrame(TabSheet2), "Shape1");
    Shape1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Shape1->setGeometry(2, 35, 449, 88);
    Label1 = label(TabSheet2, "Label1", "File to Download:", 9, 43);
    FileToDownload = label(TabSheet2, "FileToDownload", "???", 97, 43, 350);
    FileToDownload->setFont(sansSerif);
    Label2 = label(TabSheet2, "Label2", "Download to:", 9, 59);
    DownloadTo = label(TabSheet2, "DownloadTo", "???", 97, 59, 350);
    DownloadTo->setFont(sansSerif);
    // DownloadTo stays hidden, though btnDownloadNextClick and btnDownloadStartClick still set its
    // text.
    Label2->hide();
    DownloadTo->hide();
    DownloadConfirm =
        named(new QLabel(QStringLiteral("File ??? will be downloaded to ???"), TabSheet2),
              "DownloadConfirm");
    DownloadConfirm->setWordWrap(true);
    DownloadConfirm->setGeometry(9, 86, 435, 32);
    ProgressPercent =
        sunkenLabel(TabSheet2, "ProgressPercent", "0%", 0, 147, 41, 19, Qt::AlignCenter);
    ProgressBarBoundry = sunkenFrame(TabSheet2, "ProgressBarBoundry", 41, 147, 413, 19);
    ProgressBar = progressBar(ProgressBarBoundry, "ProgressBar", 17);
    lblest = label(TabSheet2, "lblest", "Time Remaining:", 1, 171);
    lbleta = label(TabSheet2, "lbleta", "Calculating...", 89, 171, 300);
    Label4 = label(TabSheet2, "Label4", "Elapsed Time:", 13, 187);
    lblelap = label(TabSheet2, "lblelap", "0", 89, 187, 200);
    lblStatus = label(TabSheet2, "lblStatus", "", 1, 207, 450);
    lbleta->hide();
    lblelap->hide();
    lblStatus->hide();
    btnBack = button(TabSheet2, "btnBack", "Back", QStyle::SP_ArrowLeft, 191, 323, 75, 25);
    btnDownloadStart =
        button(TabSheet2, "btnDownloadStart", "Download", QStyle::SP_ArrowDown, 271, 323, 89, 25);
    btnClose1 =
        button(TabSheet2, "btnClose1", "Close", QStyle::SP_DialogCloseButton, 377, 323, 75, 25);
}

// Page 3: restore.
void TfrmFromUlvo::buildRestorePage() {
    Panel3 = heading(TabSheet3, "Panel3", " Select destination to restore the downloaded file to.");
    RestoreConfirm = label(TabSheet3, "RestoreConfirm", "File to restore", 5, 138, 446);
    btnRestoreToCurrentDataDir =
        button(TabSheet3, "btnRestoreToCurrentDataDir", "Restore to current data directory",
               QStyle::SP_CustomBase, 4, 156, 446, 25);
    Label3 = named(new QLabel(QStringLiteral("or"), TabSheet3), "Label3");
    Label3->setFont(dialog_font::msSansSerif(10));
    Label3->setAlignment(Qt::AlignHCenter);
    Label3->setGeometry(6, 183, 443, 18);
    btnRestoreTo =
        button(TabSheet3, "btnRestoreTo", "Restore to...", QStyle::SP_CustomBase, 4, 203, 446, 25);
    btnClose2 =
        button(TabSheet3, "btnClose2", "Close", QStyle::SP_DialogCloseButton, 377, 323, 75, 25);
}

void TfrmFromUlvo::createTimers() {
    Timer1 = named(new QTimer(this), "Timer1");
    // Timer1Timer stops the timer at once, so it fires only once, 1.5 s after FormCreate starts
    // it.
    Timer1->setInterval(1500);
    DownEstimate = named(new QTimer(this), "DownEstimate");
    DownEstimate->setInterval(1000);
}

void TfrmFromUlvo::connectHandlers() {
    connect(Timer1, &QTimer::timeout, this, &TfrmFromUlvo::Timer1Timer);
    connect(DownEstimate, &QTimer::timeout, this, &TfrmFromUlvo::DownEstimateTimer);
    connect(btnDownloadNext, &QPushButton::clicked, this, &TfrmFromUlvo::btnDownloadNextClick);
    connect(btnClose, &QPushButton::clicked, this, &TfrmFromUlvo::btnCloseClick);
    connect(btnBack, &QPushButton::clicked, this, &TfrmFromUlvo::btnBackClick);
    connect(btnDownloadStart, &QPushButton::clicked, this, &TfrmFromUlvo::btnDownloadStartClick);
    connect(btnClose1, &QPushButton::clicked, this, &TfrmFromUlvo::btnClose1Click);
    connect(btnRestoreToCurrentDataDir, &QPushButton::clicked, this,
            &TfrmFromUlvo::btnRestoreToCurrentDataDirClick);
    connect(btnRestoreTo, &QPushButton::clicked, this, &TfrmFromUlvo::btnRestoreToClick);
    // The restore page's Close shares page 1's handler.
    connect(btnClose2, &QPushButton::clicked, this, &TfrmFromUlvo::btnCloseClick);
    // A header click sorts by that column and flips its direction.
    connect(DirList->header(), &QHeaderView::sectionClicked, this,
            &TfrmFromUlvo::DirListColumnClick);
}

TfrmFromUlvo::~TfrmFromUlvo() {
    // FormDestroy: end the FTP session, then the client goes.
    Timer1->stop();
    // The callbacks are cleared before CloseSession, so nothing raised while the session ends
    // reaches this window's members.
    DownEstimate->stop();
    // Downloaded but not restored: the archive stays where it is for the user.
    if (!m_downloaded.empty())
        m_work.keep();
    if (m_vaultry) {
        m_vaultry->OnConnected = nullptr;
        m_vaultry->OnRetryWait = nullptr;
        m_vaultry->OnProgress = nullptr;
        m_vaultry->CloseSession();
        m_vaultry.reset();
    }
}

std::string TfrmFromUlvo::downloadFolder() const {
    if (!m_work.path().empty())
        return m_work.path();
    std::error_code ec;
    const auto folder = std::filesystem::current_path(ec);
    // When the working directory cannot be read, "." is used.
    return ec ? std::string(".") : folder.string();
}

void TfrmFromUlvo::FormCreate() {
    ProgressPercent->setText(QStringLiteral("0%"));
    ProgressBar->resize(0, ProgressBar->height());
    // When the directory is missing, requireDataDir has already ended the run, and no session is
    // opened.
    if (data_dir_check::requireDataDir())
        Timer1->start();
}

void TfrmFromUlvo::Timer1Timer() {
    Timer1->stop();
    session_start::open(*this, *m_vaultry);
}

void TfrmFromUlvo::connectedHandler() {
    // Cleared first so the list shows only this listing; whether a limit file was seen is not used
    // here.
    DirList->clear();
    dir_list::addRows(DirList, m_vaultry->ListBackups());
    btnDownloadNext->setEnabled(true);
}

void TfrmFromUlvo::showPage(QWidget* page) {
    pgcMain->setCurrentWidget(page);
    // Counters are reset only on entering the download page.
    if (page == TabSheet2)
        TabSheet2Show();
}

void TfrmFromUlvo::btnDownloadNextClick() {
    std::string name;
    // Without a selection the user stays on page 1.
    if (!dir_list::selectedCaption(DirList, name)) {
        App().WarningBox("A file has not been selected to download.");
        return;
    }
    FileToDownload->setText(q(name));
    DownloadTo->setText(q(downloadFolder() + "/"));
    DownloadConfirm->setText(QStringLiteral("Click 'Download' to begin downloading.  Next, you "
                                            "will be given the option of where to restore."));
    showPage(TabSheet2);
}

void TfrmFromUlvo::TabSheet2Show() {
    m_display->resetCounters();
}

void TfrmFromUlvo::btnBackClick() {
    showPage(TabSheet1);
}

void TfrmFromUlvo::btnDownloadStartClick() {
    const auto selected = DirList->selectedItems();
    if (selected.isEmpty())
        return;
    const std::string name = selected.first()->text(0).toStdString();
    // The size column holds "N KB"; only its digits are kept.
    const std::string digits = DigitsOnly(selected.first()->text(1).toStdString());

    // The private work folder first: a failure here leaves the page as it was.
    std::string failure;
    if (!m_work.ensure(failure)) {
        App().ErrorBox(failure);
        return;
    }
    DownloadTo->setText(q(downloadFolder() + "/"));
    m_aborted = false;
    m_downloading = true;
    btnDownloadStart->setEnabled(false);
    // The expected byte count: "1234 KB" gives 1234 × 1024 = 1263616, and no digits give 0.
    m_display->start(std::strtod(digits.c_str(), nullptr) * 1024.0);
    btnBack->setEnabled(false);
    btnClose1->setText(QStringLiteral("Abort"));

    // The name comes from the server's listing; Download refuses one that is not a plain file
    // name before anything is written.
    const std::string local = isPlainFileName(name) ? m_work.claim(name) : std::string();
    // Download returns only when the transfer ends; Abort or closing during it set m_aborted and
    // m_closing, which are read after it returns.
    const bool fetched =
        !local.empty() ? m_vaultry->Download(name, local) : m_vaultry->Download(name);
    m_downloading = false;
    m_display->stop();
    if (!fetched || m_aborted) {
        // What arrived of a failed or aborted transfer is not a backup; it must not be
        // mistaken for one later.
        if (!local.empty())
            m_work.release(local);
        // An abort has already shown its own message and page, and a close needs none, so only a
        // plain failure goes on.
        if (fetched || m_aborted || m_closing)
            return;
        // A failure leaves the page usable for another try; its one message follows.
        downloadPageUsable();
        m_display->clear(true);
        m_vaultry->ReportError();
        return;
    }
    // A whole download ends the session before the restore page appears.
    m_vaultry->CloseSession();
    // From here on the destructor keeps the archive unless a restore clears this.
    m_downloaded = local;
    RestoreConfirm->setText(q("Restore " + name));
    btnRestoreToCurrentDataDir->setText(q("Restore to current data directory - " + App().DataDir));
    showPage(TabSheet3);
}

void TfrmFromUlvo::btnClose1Click() {
    // The button's caption tells whether a download is running.
    if (btnClose1->text() == QStringLiteral("Abort"))
        abortDownload();
    else
        close();
}

void TfrmFromUlvo::btnCloseClick() {
    close();
}

void TfrmFromUlvo::reject() {
    // Only a running, not yet aborted download is stopped; m_closing makes btnDownloadStartClick
    // return silently once Download comes back.
    if (m_downloading && !m_aborted) {
        m_closing = true;
        m_aborted = true;
        m_downloading = false;
        m_display->stop();
        m_vaultry->StopTransfer();
    }
    TfrmBase::reject();
}

void TfrmFromUlvo::abortDownload() {
    m_vaultry->StopTransfer();
    // Set before Download returns, so btnDownloadStartClick releases the partial file and shows
    // nothing more.
    m_aborted = true;
    // The last figures stay until the next download's first estimate.
    m_display->clear(false);
    App().WarningBox("Upload has been canceled.");
    showPage(TabSheet1);
    // Leaves the download page ready for the next try, though page 1 is the one shown.
    downloadPageUsable();
}

void TfrmFromUlvo::downloadPageUsable() {
    btnClose1->setText(QStringLiteral("Close"));
    m_downloading = false;
    btnDownloadStart->setEnabled(true);
    btnBack->setEnabled(true);
}

void TfrmFromUlvo::restoreInto(const std::string& destination) {
    {
        // The inner block ends the zip dialog before the archive is forgotten and the work folder
        // finished.
        TfrmZip zip(this);
        zip.UnzipCtl.ZipFile = m_downloaded;
        zip.UnzipCtl.Destination = destination;
        zip.UnzipCtl.Filespec = "*.*";
        zip.exec();
    }
    // Cleared so the destructor does not keep an archive that has been restored.
    m_downloaded.clear();
    m_work.finish();
    close();
}

void TfrmFromUlvo::btnRestoreToCurrentDataDirClick() {
    std::string destination = App().DataDir;
    // Trailing separators go, but a lone "/" stays: "C:\\data\\" becomes "C:\\data".
    while (destination.size() > 1 && (destination.back() == '/' || destination.back() == '\\'))
        destination.pop_back();
    restoreInto(destination);
}

void TfrmFromUlvo::btnRestoreToClick() {
    const QString folder = App().BrowseForFolder(this, QString());
    // An empty result means the browse was cancelled; the restore page stays.
    if (folder.isEmpty())
        return;
    restoreInto(folder.toStdString());
}

void TfrmFromUlvo::DirListColumnClick(int column) {
    dir_list::sortByColumn(DirList, column);
}

void TfrmFromUlvo::progressHandler(std::int64_t count) {
    // Each transferred count goes straight to the display.
    m_display->progress(count);
}

void TfrmFromUlvo::DownEstimateTimer() {
    // Each second the display works out its estimate again.
    m_display->tick();
}
