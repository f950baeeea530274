#include "screens/to_ulvo.h"
#include "app/qt_text.h"

#include "app/app_state.h"
#include "app/form_controls.h"
#include "archive/zip.h"
#include "base/growing_file.h"
#include "screens/data_dir_check.h"
#include "screens/dir_list.h"
#include "screens/screen_window.h"
#include "screens/session_start.h"
#include "storage/backup_name.h"
#include "storage/check_file_name.h"
#include "storage/storage_client.h"
#include "storage/ulvoutils.h"

#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace {

// The file-name part: what follows the last path separator or drive colon.
std::string fileNamePart(const std::string& path) {
    const auto cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

const char* const kTooLong = "Please enter a valid file name: this one is too long.";

} // namespace

using namespace form_controls;

TfrmToUlvo::TfrmToUlvo(QWidget* parent) : TfrmBase(parent) {
    screen_window::setUp(*this, "frmToUlvo",
                         "ULVO Emergency Backup System 1.0 - Send File to Server", 516, 526);

    Panel1 = named(new QFrame(this), "Panel1");
    Panel1->setGeometry(0, 0, 516, 137);
    Label1 = label(Panel1, "Label1", " What do you want to name this backup?", 8, 8);
    edSaveAs = named(new QLineEdit(Panel1), "edSaveAs");
    edSaveAs->setGeometry(8, 24, 499, 21);
    btnUpload =
        button(Panel1, "btnUpload", "Send File to Server", QStyle::SP_ArrowUp, 8, 50, 195, 25);
    // Nothing can be sent before the connection is made; the connected handler enables it.
    btnUpload->setEnabled(false);
    lblest = label(Panel1, "lblest", "Time Remaining:", 217, 49);
    lbleta = label(Panel1, "lbleta", "Calculating...", 305, 49, 70);
    lblspeed = label(Panel1, "lblspeed", "0", 377, 49, 130);
    Label4 = label(Panel1, "Label4", "Elapsed Time:", 229, 65);
    lblelap = label(Panel1, "lblelap", "0", 305, 65, 150);
    for (QLabel* hidden : {lblest, lbleta, lblspeed, Label4, lblelap})
        hidden->hide();
    btnDelete = button(Panel1, "btnDelete", "Delete Selected File on Server", QStyle::SP_TrashIcon,
                       8, 83, 195, 25);
    btnRename = button(Panel1, "btnRename", "Rename Selected File on Server",
                       QStyle::SP_FileDialogDetailedView, 209, 83, 195, 25);
    Label2 = label(Panel1, "Label2", "Max Upload Slot Limit:", 9, 113);
    // 3 pixels right of its design place, clear of the caption before it.
    lblMaxSlots = label(Panel1, "lblMaxSlots", "0", 124, 113, 60);
    lblStatus = label(Panel1, "lblStatus", "", 190, 113, 318);
    lblStatus->hide();

    DirList = dir_list::create(this, QStringLiteral("Files on Server"));
    DirList->setGeometry(0, 137, 516, 526 - 137 - 22);

    Panel2 = named(new QFrame(this), "Panel2");
    Panel2->setGeometry(0, 504, 516, 22);
    ProgressPercent = sunkenLabel(Panel2, "ProgressPercent", "0%", 1, 2, 38, 19, Qt::AlignCenter);
    ProgressBarBoundry = sunkenFrame(Panel2, "ProgressBarBoundry", 42, 2, 473, 19);
    ProgressBar = progressBar(ProgressBarBoundry, "ProgressBar", 17);

    Timer1 = named(new QTimer(this), "Timer1");
    Timer1->setInterval(500);
    UpEstimate = named(new QTimer(this), "UpEstimate");
    UpEstimate->setInterval(1000);

    m_display.emplace(this,
                      TTransferDisplay::TControls{ProgressPercent,
                                                  ProgressBarBoundry,
                                                  ProgressBar,
                                                  lbleta,
                                                  lblspeed,
                                                  lblelap,
                                                  UpEstimate,
                                                  {lblest, lbleta, lblspeed, Label4, lblelap},
                                                  lblStatus},
                      vaultry::TEstimateStyle::Backup);

    connect(Timer1, &QTimer::timeout, this, &TfrmToUlvo::Timer1Timer);
    connect(UpEstimate, &QTimer::timeout, this, &TfrmToUlvo::UpEstimateTimer);
    connect(btnUpload, &QPushButton::clicked, this, &TfrmToUlvo::btnUploadClick);
    connect(btnDelete, &QPushButton::clicked, this, &TfrmToUlvo::btnDeleteClick);
    connect(btnRename, &QPushButton::clicked, this, &TfrmToUlvo::btnRenameClick);
    connect(DirList->header(), &QHeaderView::sectionClicked, this, &TfrmToUlvo::DirListColumnClick);

    m_vaultry = std::make_unique<TVaultry>(this);
    m_vaultry->OnConnected = [this](TVaultry&) { connectedHandler(); };
    m_vaultry->OnUploadDone = [this](TVaultry&) { uploadEndedHandler(); };
    m_vaultry->OnUploadFailed = [this](TVaultry&) { uploadEndedHandler(); };
    m_vaultry->OnRetryWait = [this](TVaultry&, const std::string& status) {
        m_display->status(status);
    };
    m_vaultry->OnProgress = [this](vaultry::TFtpClient&, std::int64_t count, bool&) {
        progressHandler(count);
    };
    FormCreate();
}

TfrmToUlvo::~TfrmToUlvo() {
    // FormDestroy: end the FTP session, then the client goes.
    Timer1->stop();
    UpEstimate->stop();
    if (m_vaultry) {
        m_vaultry->OnConnected = nullptr;
        m_vaultry->OnUploadDone = nullptr;
        m_vaultry->OnUploadFailed = nullptr;
        m_vaultry->OnRetryWait = nullptr;
        m_vaultry->OnProgress = nullptr;
        m_vaultry->CloseSession();
        m_vaultry.reset();
    }
}

void TfrmToUlvo::FormCreate() {
    ProgressBar->resize(0, ProgressBar->height());
    if (data_dir_check::requireDataDir()) {
        edSaveAs->setText(q(App().BackupName));
        Timer1->start();
    }
}

void TfrmToUlvo::Timer1Timer() {
    Timer1->stop();
    if (session_start::open(*this, *m_vaultry))
        runSlotCheck(true);
}

void TfrmToUlvo::runSlotCheck(bool warnWhenFull) {
    // The limit file is read whether or not the listing showed it: servers hide dot files.
    const TSlotCheck slotCheck = m_vaultry->CheckSlots();
    if (ClosedByUser() || m_vaultry->GaveUp())
        return;
    m_slotLimit = slotCheck.Limit;
    lblMaxSlots->setText(slotCheck.LimitKnown ? QString::number(m_slotLimit) : QStringLiteral("?"));
    // Rows of copies the check removed from the server go, by their exact names.
    for (int row = DirList->topLevelItemCount() - 1; row >= 0; --row) {
        const std::string caption = DirList->topLevelItem(row)->text(0).toStdString();
        if (std::find(slotCheck.Removed.begin(), slotCheck.Removed.end(), caption) !=
            slotCheck.Removed.end())
            delete DirList->takeTopLevelItem(row);
    }
    m_sendAllowed = slotCheck.UploadAllowed;
    if (!slotCheck.UploadAllowed) {
        btnUpload->setEnabled(false);
        // An unreadable limit has said so already; the limit was not reached.
        if (warnWhenFull && slotCheck.LimitKnown)
            App().WarningBox(
                "Your data storage limit of " + std::to_string(m_slotLimit) +
                " backups has been reached.  To upload additional data, you have two "
                "options:\n  1) Delete an older backup file or \n  2) Contact Trevask to "
                "order additional storage space");
    } else {
        btnUpload->setEnabled(true);
    }
}

void TfrmToUlvo::connectedHandler() {
    fillList(true);
    btnUpload->setEnabled(true);
}

void TfrmToUlvo::fillList(bool clearFirst) {
    if (clearFirst)
        DirList->clear();
    dir_list::addRows(DirList, m_vaultry->ListBackups());
}

bool TfrmToUlvo::nameCheck() {
    // The field shows the one name that is checked, packed and sent.
    const std::string name = BackupNameOf(edSaveAs->text().toStdString());
    edSaveAs->setText(q(name));
    // The archive lies in the work folder and the backup in the user's remote directory, so
    // the name must be a plain file name: a path would reach both unchecked.
    // The archive step adds 7 characters to the name; a longer one is refused in words here
    // (the work folder's own file system may allow still less, which the probe below finds).
    const long nameMax = ::pathconf(".", _PC_NAME_MAX);
    if (nameMax > 7 && name.size() > static_cast<std::size_t>(nameMax - 7)) {
        App().ErrorBox(kTooLong);
        return false;
    }
    if (fileNamePart(name) != name || !CheckFileName(name)) {
        App().ErrorBox("Please enter a valid file name.");
        return false;
    }
    if (const std::string refusal = BackupNameRefusal(name); !refusal.empty()) {
        App().ErrorBox("Please enter a valid file name: " + refusal);
        return false;
    }
    std::string failure;
    if (!m_work.ensure(failure)) {
        App().ErrorBox(failure);
        return false;
    }
    int error = 0;
    if (!m_work.holds(name, error)) {
        App().ErrorBox(error == ENAMETOOLONG ? kTooLong : "Please enter a valid file name.");
        return false;
    }
    if (FindItem(dir_list::captions(DirList), name) >= 0 &&
        !App().AskBox("Filename already exists on server.  Do you want to overwrite it?"))
        return false;
    m_name = name;
    return true;
}

void TfrmToUlvo::setTransferring(bool on) {
    m_transferring = on;
    btnDelete->setEnabled(!on);
    btnRename->setEnabled(!on);
}

bool TfrmToUlvo::packArchive(const std::shared_ptr<vaultry::GrowingFile>& growing) {
    const std::string folder = App().DataDir;
    const std::string earlier = m_archive;
    m_archive = m_work.claim(m_name);
    m_kept.packing(folder, m_work.path(), m_archive);
    TfrmZip zip(this);
    const bool separated = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
    zip.ZipCtl.ItemList = "\"" + folder + (separated ? "" : "/") + "*.*\"";
    zip.ZipCtl.ZIPFile = m_archive;
    zip.ZipCtl.Growing = growing;
    zip.exec();
    if (!zip.result()) {
        m_kept.forget();
        m_work.release(m_archive);
        return false;
    }
    m_kept.packed();
    // An archive of an earlier try under another name is out of date now.
    if (!earlier.empty() && earlier != m_archive)
        m_work.release(earlier);
    return true;
}

void TfrmToUlvo::btnUploadClick() {
    if (m_transferring || m_vaultry->Busy() || !nameCheck())
        return;
    const std::string kept = m_kept.reusable(App().DataDir, m_work.path());
    if (!kept.empty()) {
        m_archive = kept;
        sendKept();
        return;
    }
    packAndSend();
}

void TfrmToUlvo::sendKept() {
    btnUpload->setEnabled(false);
    setTransferring(true);
    m_display->start(static_cast<double>(LocalFileSize(m_archive).value_or(kUnreadableFileSize)));
    // One that never started has shown its error box: the screen is usable again.
    if (!m_vaultry->SendBackup(m_archive, m_name))
        endTransfer(TUploadOutcome{});
}

// The upload runs while the archive is packed, and reads it as it is written; the temporary
// file on the server takes the backup's name only after the archive has read back sound.
void TfrmToUlvo::packAndSend() {
    btnUpload->setEnabled(false);
    setTransferring(true);
    auto growing = std::make_shared<vaultry::GrowingFile>();
    if (!m_vaultry->SendGrowingBackup(growing, m_name)) {
        endTransfer(TUploadOutcome{});
        return;
    }
    m_growing = growing;
    m_display->start(0);
    const bool packed = packArchive(growing);
    m_display->resize(static_cast<double>(growing->expected()));
    m_growing.reset();
    if (!packed) {
        // The archive window has said what failed; the upload's leftovers go quietly.
        m_vaultry->PackingEnded(false);
        endTransfer(TUploadOutcome{});
        return;
    }
    // The upload's end may come from here, and with it the screen's. One that could not even
    // start has shown its error box: the screen is usable again.
    if (!m_vaultry->PackingEnded(true))
        endTransfer(TUploadOutcome{});
}

void TfrmToUlvo::uploadEndedHandler() {
    // The listings that check the upload are transfers too; their byte counts are not its.
    m_display->stop();
    endTransfer(m_vaultry->FinishUpload());
}

void TfrmToUlvo::endTransfer(const TUploadOutcome& outcome) {
    setTransferring(false);
    switch (outcome.Kind) {
    case TUploadOutcome::TKind::Complete: {
        // The old row goes; the new backup's row comes back once, at the end of the list, with
        // the size and date the server now gives it.
        const int old = FindItem(dir_list::captions(DirList), m_name);
        if (old >= 0)
            delete DirList->takeTopLevelItem(old);
        if (outcome.Listed)
            dir_list::addRows(DirList, {*outcome.Listed});
        m_vaultry->CloseSession();
        App().InfoBox(outcome.Text);
        m_kept.forget();
        m_work.finish();
        close();
        return;
    }
    case TUploadOutcome::TKind::Failed:
        break;
    }
    m_display->clear(true);
    if (!outcome.SetAsideAs.empty()) {
        const int old = FindItem(dir_list::captions(DirList), m_name);
        if (old >= 0)
            DirList->topLevelItem(old)->setText(0, q(outcome.SetAsideAs));
    }
    m_work.keep(outcome.KeepArchive);
    btnUpload->setEnabled(m_sendAllowed);
    if (!outcome.Text.empty())
        App().ErrorBox(outcome.Text);
}

bool TfrmToUlvo::chosenBackup(std::string& name) {
    // The connection is busy with the upload or a listing: nothing is asked and nothing changes.
    if (m_transferring || m_vaultry->Busy())
        return false;
    if (!dir_list::selectedCaption(DirList, name)) {
        App().InfoBox("A file has not been selected.");
        return false;
    }
    return true;
}

void TfrmToUlvo::btnDeleteClick() {
    std::string name;
    if (!chosenBackup(name))
        return;
    if (!App().AskBox("Are you sure you want to delete file " + name + "?"))
        return;
    if (m_vaultry->DeleteBackup(name)) {
        const auto selected = DirList->selectedItems();
        if (!selected.isEmpty())
            delete selected.first();
        // A slot may have come free: the server is asked again, so Send opens when it has.
        runSlotCheck(false);
    } else {
        m_vaultry->ReportError();
    }
}

void TfrmToUlvo::btnRenameClick() {
    std::string name;
    if (!chosenBackup(name))
        return;
    if (!m_vaultry->RenameBackup(name, dir_list::captions(DirList))) {
        m_vaultry->ReportError();
        return;
    }
    const auto selected = DirList->selectedItems();
    if (!selected.isEmpty())
        selected.first()->setText(0, q(vaultry::trimText(m_vaultry->LocalFileName)));
}

void TfrmToUlvo::DirListColumnClick(int column) {
    dir_list::sortByColumn(DirList, column);
}

void TfrmToUlvo::progressHandler(std::int64_t count) {
    if (m_growing)
        m_display->resize(static_cast<double>(std::max(m_growing->expected(), count)));
    m_display->progress(count);
}

void TfrmToUlvo::UpEstimateTimer() {
    m_display->tick();
}
