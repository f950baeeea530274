#include "screens/to_ulvo.h"
#include "app/dialog_font.h"

#include "app/app_state.h"
#include "archive/zip.h"
#include "screens/dir_list.h"
#include "screens/form_controls.h"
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
#include <filesystem>
#include <system_error>

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

// The file-name part: what follows the last path separator or drive colon.
std::string fileNamePart(const std::string& path) {
    const auto cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

constexpr std::uint64_t kUnreadableSize = 4294967295u;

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
        m_vaultry->OnProgress = nullptr;
        m_vaultry->CloseSession();
        m_vaultry.reset();
    }
}

void TfrmToUlvo::FormCreate() {
    ProgressBar->resize(0, ProgressBar->height());
    if (requireDataDir()) {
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
        App().ErrorBox("Cannot connect to server.");
        close();
        return;
    }
    // The limit file is read whether or not the listing showed it: servers hide dot files.
    const TSlotCheck slotCheck = m_vaultry->CheckSlots();
    m_slotLimit = slotCheck.Limit;
    lblMaxSlots->setText(QString::number(m_slotLimit));
    if (!slotCheck.UploadAllowed) {
        btnUpload->setEnabled(false);
        App().WarningBox("Your data storage limit of " + std::to_string(m_slotLimit) +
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

std::string TfrmToUlvo::saveAsTrimmed() const {
    return trimText(edSaveAs->text().toStdString());
}

bool TfrmToUlvo::nameCheck() {
    bool go = true;
    const std::string trimmed = saveAsTrimmed();
    // The archive lies in the working directory and the backup in the user's remote
    // directory, so the name must be a plain file name: a path would reach both unchecked.
    if (fileNamePart(trimmed) != trimmed || !CheckFileName(trimmed)) {
        App().ErrorBox("Please enter a valid file name.");
        go = false;
    }
    const std::string text = edSaveAs->text().toStdString();
    if (fileNamePart(text).find('.') == std::string::npos)
        edSaveAs->setText(edSaveAs->text() + QStringLiteral(".ulb"));
    if (!go)
        return false;
    if (FindItem(dir_list::captions(DirList), edSaveAs->text().toStdString()) >= 0 &&
        !App().AskBox("Filename already exists on server.  Do you want to overwrite it?"))
        go = false;
    return go;
}

void TfrmToUlvo::btnUploadClick() {
    if (!nameCheck())
        return;
    std::string folder = App().DataDir;
    if (folder.empty() || (folder.back() != '/' && folder.back() != '\\'))
        folder += '/';
    {
        TfrmZip zip(this);
        zip.ZipCtl.ItemList = "\"" + folder + "*.*\"";
        zip.ZipCtl.ZIPFile = saveAsTrimmed();
        zip.exec();
        if (!zip.result())
            return;
    }
    m_estimate.setSize(
        static_cast<double>(LocalFileSize(saveAsTrimmed()).value_or(kUnreadableSize)));
    btnUpload->setEnabled(false);
    m_uploading = true;
    for (QLabel* shown : {lblest, lbleta, lblspeed, Label4, lblelap})
        shown->show();
    UpEstimate->start();
    if (!m_vaultry->Upload(edSaveAs->text().toStdString())) {
        // It never started (its error box has been shown): the screen is usable again and the
        // archive stays for another try.
        m_uploading = false;
        UpEstimate->stop();
        m_title.restore();
        btnUpload->setEnabled(true);
    }
}

void TfrmToUlvo::uploadDoneHandler() {
    // The refresh below is a transfer too; its byte counts are not the upload's.
    m_uploading = false;
    const std::string name = saveAsTrimmed();
    const int old = FindItem(dir_list::captions(DirList), edSaveAs->text().toStdString());
    if (old >= 0)
        delete DirList->takeTopLevelItem(old);
    // The client still names the uploaded file, so this lists just that one backup.
    const std::vector<TUlvoFileInfo> records = m_vaultry->ListBackups();
    dir_list::addRows(DirList, records);
    m_vaultry->CloseSession();
    m_title.restore();
    UpEstimate->stop();

    // The archive goes only once the server holds all of it; a short backup keeps its archive.
    const std::uint64_t archiveSize = LocalFileSize(name).value_or(kUnreadableSize);
    std::string listed;
    for (const TUlvoFileInfo& info : records)
        if (info.FileName == name)
            listed = DigitsOnly(info.SizeText);
    if (listed != std::to_string(archiveSize)) {
        App().ErrorBox("The upload of " + name + " could not be confirmed: the server lists " +
                       (listed.empty() ? std::string("no such file") : listed + " bytes") +
                       ", the archive has " + std::to_string(archiveSize) + " bytes. The archive " +
                       name + " has been kept.");
        close();
        return;
    }
    App().InfoBox("Upload is complete.");
    std::error_code ec;
    std::filesystem::remove(name, ec);
    close();
}

void TfrmToUlvo::btnDeleteClick() {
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
    } else {
        m_vaultry->ReportError();
    }
}

void TfrmToUlvo::btnRenameClick() {
    std::string name;
    if (!dir_list::selectedCaption(DirList, name)) {
        App().InfoBox("A file has not been selected.");
        return;
    }
    if (!m_vaultry->RenameBackup(name, DirList)) {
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
    showProgress(m_estimate.progress(count, ProgressBarBoundry->width()), ProgressPercent,
                 ProgressBar, m_title);
}

void TfrmToUlvo::UpEstimateTimer() {
    const auto texts = m_estimate.tick(vaultry::TEstimateStyle::Backup);
    if (!texts)
        return;
    lbleta->setText(q(texts->eta));
    lblspeed->setText(q(texts->speed));
    lblelap->setText(q(texts->elapsed));
}
