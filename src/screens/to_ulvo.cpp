#include "screens/to_ulvo.h"
#include "app/dialog_font.h"
#include "app/qt_text.h"

#include "app/app_state.h"
#include "app/form_controls.h"
#include "archive/zip.h"
#include "screens/data_dir_check.h"
#include "screens/dir_list.h"
#include "screens/task_bar_title.h"
#include "screens/transfer_progress.h"
#include "storage/backup_name.h"
#include "storage/check_file_name.h"
#include "storage/storage_client.h"
#include "storage/ulvoutils.h"
#include "storage/upload_temp_name.h"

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
#include <limits>
#include <system_error>

#include <unistd.h>

namespace {

// The file-name part: what follows the last path separator or drive colon.
std::string fileNamePart(const std::string& path) {
    const auto cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// An archive whose size cannot be read is taken as the largest 32-bit size, the value a failed
// size query gives on the platform this tool came from; no listed size matches it.
constexpr std::uint64_t kUnreadableSize = std::numeric_limits<std::uint32_t>::max();

const char* const kTooLong = "Please enter a valid file name: this one is too long.";

} // namespace

using namespace form_controls;

TfrmToUlvo::TfrmToUlvo(QWidget* parent) : TfrmBase(parent) {
    setObjectName(QStringLiteral("frmToUlvo"));
    setWindowTitle(QStringLiteral("ULVO Emergency Backup System 1.0 - Send File to Server"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(dialog_font::arial(8));
    setFixedSize(516, 526);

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

    connect(Timer1, &QTimer::timeout, this, &TfrmToUlvo::Timer1Timer);
    connect(UpEstimate, &QTimer::timeout, this, &TfrmToUlvo::UpEstimateTimer);
    connect(btnUpload, &QPushButton::clicked, this, &TfrmToUlvo::btnUploadClick);
    connect(btnDelete, &QPushButton::clicked, this, &TfrmToUlvo::btnDeleteClick);
    connect(btnRename, &QPushButton::clicked, this, &TfrmToUlvo::btnRenameClick);
    connect(DirList->header(), &QHeaderView::sectionClicked, this, &TfrmToUlvo::DirListColumnClick);

    m_vaultry = std::make_unique<TVaultry>(this);
    m_vaultry->OnConnected = [this](TVaultry&) { connectedHandler(); };
    m_vaultry->OnUploadDone = [this](TVaultry&) { uploadDoneHandler(); };
    m_vaultry->OnUploadFailed = [this](TVaultry&) { uploadFailedHandler(); };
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
    if (!m_vaultry->Login()) {
        close();
        return;
    }
    if (!m_vaultry->OpenSession()) {
        // Closing the screen while it connects is no failure.
        if (!ClosedByUser() && !m_vaultry->GaveUp())
            App().ErrorBox("Cannot connect to server.");
        close();
        return;
    }
    if (ClosedByUser())
        return;
    runSlotCheck(true);
}

void TfrmToUlvo::runSlotCheck(bool warnWhenFull) {
    // The limit file is read whether or not the listing showed it: servers hide dot files.
    const TSlotCheck slotCheck = m_vaultry->CheckSlots();
    if (ClosedByUser() || m_vaultry->GaveUp())
        return;
    m_slotLimit = slotCheck.Limit;
    lblMaxSlots->setText(slotCheck.LimitKnown ? QString::number(m_slotLimit) : QStringLiteral("?"));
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

void TfrmToUlvo::btnUploadClick() {
    if (m_transferring || m_vaultry->Busy() || !nameCheck())
        return;
    std::string folder = App().DataDir;
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
        folder += '/';
    m_archive = m_work.claim(m_name);
    {
        TfrmZip zip(this);
        zip.ZipCtl.ItemList = "\"" + folder + "*.*\"";
        zip.ZipCtl.ZIPFile = m_archive;
        zip.exec();
        if (!zip.result()) {
            m_work.release(m_archive);
            return;
        }
    }
    m_estimate.setSize(static_cast<double>(LocalFileSize(m_archive).value_or(kUnreadableSize)));
    btnUpload->setEnabled(false);
    setTransferring(true);
    m_uploading = true;
    for (QLabel* shown : {lblest, lbleta, lblspeed, Label4, lblelap})
        shown->show();
    UpEstimate->start();
    m_tempName = makeUploadTempName();
    if (!m_vaultry->Upload(m_archive, m_tempName)) {
        // It never started (its error box has been shown): the screen is usable again.
        m_uploading = false;
        setTransferring(false);
        UpEstimate->stop();
        m_title.restore();
        btnUpload->setEnabled(true);
    }
}

void TfrmToUlvo::uploadFailedHandler() {
    // What reached the server is not a backup; the old backup of that name was never touched.
    // The archive is all the user has of this backup: it stays, and the message says where.
    m_uploading = false;
    const std::string reason = m_vaultry->ErrorMessage();
    m_vaultry->DiscardQuietly(m_tempName);
    setTransferring(false);
    m_work.keep();
    UpEstimate->stop();
    m_title.restore();
    m_estimate.reset();
    ProgressPercent->setText(QStringLiteral("0%"));
    ProgressBar->resize(0, ProgressBar->height());
    lbleta->setText(QStringLiteral("Calculating..."));
    lblspeed->setText(QStringLiteral("0"));
    lblelap->setText(QStringLiteral("0"));
    for (QLabel* shown : {lblest, lbleta, lblspeed, Label4, lblelap})
        shown->hide();
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(m_archive, ec);
    App().ErrorBox("The backup " + m_name + " was not completed: " +
                   (reason.empty() ? std::string("the upload failed.") : reason) +
                   "\nThe local archive is kept as " + (ec ? m_archive : where.string()) + ".");
}

void TfrmToUlvo::endUnconfirmed(const std::string& message) {
    setTransferring(false);
    m_title.restore();
    UpEstimate->stop();
    App().ErrorBox(message);
    close();
}

void TfrmToUlvo::uploadDoneHandler() {
    // The listings below are transfers too; their byte counts are not the upload's.
    m_uploading = false;
    const std::string& name = m_name;
    const std::uint64_t archiveSize = LocalFileSize(m_archive).value_or(kUnreadableSize);

    // The whole directory, not the one name: a name is an argument that servers may read as
    // options or patterns.
    m_vaultry->HostFileName.clear();
    std::string listed;
    bool nameListed = false;
    for (const TUlvoFileInfo& info : m_vaultry->ListBackups()) {
        if (info.FileName == m_tempName)
            listed = DigitsOnly(info.SizeText);
        if (info.FileName == name)
            nameListed = true;
    }
    if (listed != std::to_string(archiveSize)) {
        m_vaultry->DiscardQuietly(m_tempName);
        endUnconfirmed("The upload of " + name + " could not be confirmed: the server lists " +
                       (listed.empty() ? std::string("no such file") : listed + " bytes") +
                       ", the archive has " + std::to_string(archiveSize) +
                       " bytes. No backup on the server was replaced.");
        return;
    }

    switch (m_vaultry->ReplaceBackup(m_tempName, name, nameListed)) {
    case TVaultry::TReplaceResult::Replaced:
        break;
    case TVaultry::TReplaceResult::Untouched:
        m_vaultry->DiscardQuietly(m_tempName);
        endUnconfirmed("The backup " + name + " could not be put in place: " +
                       m_vaultry->ReplaceFailure() + " No backup on the server was replaced.");
        return;
    case TVaultry::TReplaceResult::OldSetAside: {
        // The old backup is safe under its new name; the upload would be taken for a cut-off
        // one at the next start and removed then, so it goes now.
        const std::string failure = m_vaultry->ReplaceFailure();
        m_vaultry->DiscardQuietly(m_tempName);
        endUnconfirmed("The old backup " + name + " is now on the server as " +
                       m_vaultry->AsideName() + ", but the new one could not be given its name: " +
                       failure + " The new one was not kept.");
        return;
    }
    }

    // The old row goes; the new backup's row comes back once, at the end of the list, with the
    // size and date the server now gives it.
    const int old = FindItem(dir_list::captions(DirList), name);
    if (old >= 0)
        delete DirList->takeTopLevelItem(old);
    m_vaultry->HostFileName.clear();
    std::vector<TUlvoFileInfo> records = m_vaultry->ListBackups();
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [&](const TUlvoFileInfo& info) { return info.FileName != name; }),
                  records.end());
    dir_list::addRows(DirList, records);
    m_vaultry->CloseSession();
    setTransferring(false);
    m_title.restore();
    UpEstimate->stop();
    App().InfoBox("Upload is complete.");
    m_work.finish();
    close();
}

void TfrmToUlvo::btnDeleteClick() {
    // The connection is busy with the upload or a listing: nothing is asked and nothing changes.
    if (m_transferring || m_vaultry->Busy())
        return;
    std::string name;
    if (!dir_list::selectedCaption(DirList, name)) {
        App().InfoBox("A file has not been selected.");
        return;
    }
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
    if (m_transferring || m_vaultry->Busy())
        return;
    std::string name;
    if (!dir_list::selectedCaption(DirList, name)) {
        App().InfoBox("A file has not been selected.");
        return;
    }
    if (!m_vaultry->RenameBackup(name, dir_list::captions(DirList))) {
        m_vaultry->ReportError();
        return;
    }
    const auto selected = DirList->selectedItems();
    if (!selected.isEmpty())
        selected.first()->setText(0, q(trimText(m_vaultry->LocalFileName)));
}

void TfrmToUlvo::DirListColumnClick(int column) {
    dir_list::sortByColumn(DirList, column);
}

void TfrmToUlvo::progressHandler(std::int64_t count) {
    if (!m_uploading)
        return;
    transfer_progress::showProgress(m_estimate.progress(count, ProgressBarBoundry->width()),
                                    ProgressPercent, ProgressBar, m_title);
}

void TfrmToUlvo::UpEstimateTimer() {
    const auto texts = m_estimate.tick(vaultry::TEstimateStyle::Backup);
    if (!texts)
        return;
    lbleta->setText(q(texts->eta));
    lblspeed->setText(q(texts->speed));
    lblelap->setText(q(texts->elapsed));
}
