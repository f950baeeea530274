#include "storage/storage_client.h"

#include "app/app_state.h"
#include "base/wait.h"
#include "storage/certificate_trust.h"
#include "storage/local_write_failure.h"
#include "storage/login.h"
#include "storage/memory_file.h"
#include "storage/rename.h"
#include "storage/server_settings.h"
#include "storage/upload_temp_name.h"

#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

using vaultry::TFtpRequest;

namespace {

const char* const cannotConnect = "Cannot connect to server.";

// An old backup kept aside during an overwrite, of a backup that is listed again: the listed one
// is the newer copy, and this one is the program's and redundant.
bool isRedundantAside(const TUlvoFileInfo& info, const std::vector<TUlvoFileInfo>& records) {
    const std::string_view base = asideBase(info.FileName);
    if (base.empty() || info.Kind != TEntryKind::File)
        return false;
    return std::any_of(records.begin(), records.end(), [&](const TUlvoFileInfo& other) {
        return other.FileName == base && other.Kind == TEntryKind::File && isShownAsRow(other);
    });
}

// The dots of the connect notice are paced program-wide.
long long g_nextDotMs = 0;

// How long a closed session may still deliver the request-done of its connect request.
constexpr long long closeGraceMs = 1000;

} // namespace

TVaultry::TVaultry(QObject* owner) : TFtpClient(owner) {
    LoadSettings();
    OnRequestDone = [this](TFtpClient&, TFtpRequest rq, int errCode) {
        onRequestDone(rq, errCode);
    };
    OnSessionClosed = [this](TFtpClient&, int) { onSessionClosed(); };
    TlsCheck = [this](const vaultry::TlsCertificate& peer) { return checkCertificate(peer); };
}

TVaultry::~TVaultry() {
    // The handlers capture this object; nothing may reach them while the base is torn down.
    OnRequestDone = nullptr;
    OnSessionClosed = nullptr;
}

void TVaultry::LoadSettings() {
    const TServerSettings settings = LoadServerSettings(ServerSettingsPath());
    PortText = settings.Port;
    HostText = settings.Host;
    PassiveFlag = settings.Passive;
    BinaryFlag = settings.Binary;
    TimeoutSeconds = settings.Timeout;
    RetryCount = settings.Retries;
    MaxRateKiB = settings.MaxRate;
    TlsFlag = settings.Tls;
    CaFileText = settings.CaFile;
}

void TVaultry::beginOperation() {
    m_report.begin();
}

void TVaultry::onRequestDone(TFtpRequest rq, int errCode) {
    LastError = errCode;
    if (rq == TFtpRequest::ftpConnectAsync)
        m_connectDone = true;
    const bool upload = rq == TFtpRequest::ftpPutAsync || rq == TFtpRequest::ftpAppendAsync;
    const bool failed = errCode != 0;
    if (upload) {
        // An offset belongs to the one transfer it was set for.
        RestartAt = 0;
        if (std::exchange(m_dropUploadEnd, false))
            return;
        if (m_upload.Growing && !m_upload.PackingOver) {
            m_upload.EndHeld = true;
            m_upload.HeldFailed = failed;
            return;
        }
        uploadRequestEnded(failed);
        return;
    }
    if (failed) {
        m_report.requestFailed(ErrorMessage(), AbortRequested());
        return;
    }
    if (rq == TFtpRequest::ftpConnectAsync) {
        Online = true;
        HostDirName = RemoteDir;
        // A missing directory shows its own error box; the session stays usable.
        Cwd();
        if (!m_hasConnected) {
            m_hasConnected = true;
            if (OnConnected)
                OnConnected(*this);
        }
    }
}

void TVaultry::uploadRequestEnded(bool failed) {
    if (!m_upload.Temp.empty()) {
        // A server may call an upload complete that a clean close cut short.
        failed = failed || uploadCameShort();
        // A backup's upload that broke goes on by itself while attempts are left.
        if (failed && uploadGoesOn())
            return;
    }
    m_upload.Sent = !failed;
    if (!failed)
        m_upload.Failure.clear();
    else if (m_upload.Failure.empty())
        m_upload.Failure = ErrorMessage();
    if (!failed) {
        if (OnUploadDone)
            OnUploadDone(*this);
        return;
    }
    // A failed upload is told by its handler, in one message that says what is left.
    if (OnUploadFailed)
        OnUploadFailed(*this);
    else
        m_report.requestFailed(ErrorMessage(), AbortRequested());
}

void TVaultry::onSessionClosed() {
    Online = false;
    m_sessionClosed = true;
}

vaultry::TlsVerdict TVaultry::checkCertificate(const vaultry::TlsCertificate& peer) {
    vaultry::TlsVerdict verdict = CheckServerCertificate(peer);
    if (m_connectDeadline)
        m_connectDeadline->restart();
    return verdict;
}

std::string TVaultry::runLoginDialog(std::string& failure) {
    TfrmLogin dialog;
    dialog.TlsCaFile = CaFileText;
    dialog.exec();
    std::string status = dialog.Status;
    failure = dialog.FailureText;
    if (status == TfrmLogin::CanConnectYes) {
        FtpUser = dialog.StoreUser;
        FtpPassword = dialog.StorePassword;
        LoginUser = vaultry::trimText(dialog.edUsername->text().toStdString());
        App().Password = dialog.EnteredPassword();
    }
    return status;
}

bool TVaultry::Login() {
    while (true) {
        std::string failure;
        const std::string status = runLoginDialog(failure);
        if (status == TfrmLogin::CanConnectYes)
            return true;
        if (status == TfrmLogin::UserCanceled)
            return false;
        // A closing application answers no more dialogs.
        if (App().Terminating() || vaultry::applicationTerminating())
            return false;
        App().Beep();
        // A TLS failure of the login host says what it is, as the FTP host's does.
        App().ErrorBox(failure.empty() ? std::string("Login failed.") : failure);
    }
}

void TVaultry::takeSessionSettings() {
    Online = false;
    LastError = 0;
    RemoteDir = LoginUser;
    UserName = FtpUser;
    PassWord = FtpPassword;
    Port = PortText;
    Passive = PassiveFlag;
    Timeout = TimeoutSeconds;
    MaxRate = MaxRateKiB > 0 ? std::int64_t{MaxRateKiB} * 1024 : 0;
    HostName = HostText;
    UseTls = TlsFlag;
    TlsCaFile = CaFileText;
}

bool TVaultry::OpenSession() {
    takeSessionSettings();
    return EnsureConnected();
}

bool TVaultry::EnsureConnected() {
    if (Online)
        return true;
    beginOperation();
    App().ShowNotice("Connecting to server...");
    // A connection whose login was refused is still open but useless; a new connect would be
    // refused as "already connected".
    if (Connected()) {
        Abort();
    }
    // A failure left over from an earlier request must not end this wait before it starts.
    LastError = 0;
    m_connectDone = false;
    m_sessionClosed = false;
    try {
        ConnectAsync();
    } catch (const std::exception& e) {
        // Nothing is under way: say why and give up, notice gone. That box is the failure's
        // one message: ReportError adds nothing to it.
        m_report.show(e.what());
        App().HideNotice();
        return false;
    }

    // The notice gains a dot a second while the wait lasts.
    auto addDot = [] {
        const long long now = vaultry::tickCountMs();
        if (now >= g_nextDotMs) {
            g_nextDotMs = now + 1000;
            App().AppendNotice(".");
        }
    };
    long long closedAt = -1;
    auto ended = [&] {
        addDot();
        if (m_connectDone)
            return true;
        const long long now = vaultry::tickCountMs();
        if (m_sessionClosed && closedAt < 0)
            closedAt = now;
        // Closed without a word on the connect request.
        return closedAt >= 0 && now - closedAt >= closeGraceMs && connectIdle();
    };
    const long long limitMs = 1000LL * (TimeoutSeconds > 0 ? TimeoutSeconds : 60);
    m_connectDeadline.emplace(limitMs);
    const vaultry::WaitEnd end = vaultry::waitUntil(ended, *m_connectDeadline);
    m_connectDeadline.reset();
    if (end == vaultry::WaitEnd::Cancelled) {
        // The user gave up: drop the attempt without a word and without waiting for it.
        const auto quiet = m_report.quiet();
        Abort();
        m_sessionClosed = true;
        vaultry::waitUntil(ended, closeGraceMs);
    } else if (end == vaultry::WaitEnd::DeadlinePassed) {
        // A server that accepts the connection but never greets: drop it, as timed out. The
        // connect request then ends with its error box, which is waited for here.
        TimeOut();
        m_sessionClosed = true;
        vaultry::waitUntil(ended, 0);
    }
    ++ConnectCount;
    App().HideNotice();
    return Online;
}

std::vector<TUlvoFileInfo> TVaultry::ListBackups() {
    beginOperation();
    // What an earlier run left in the copy is not this account's list now.
    std::remove("ftpdir.txt");
    const std::optional<std::string> text = FetchListing(*this);
    if (!text)
        return {};
    keepCopy("ftpdir.txt", *text);
    std::vector<TUlvoFileInfo> records = parseListing(*text, listingTodayNow());
    m_limitListed = std::any_of(records.begin(), records.end(), isLimitFile);
    return records;
}

TLimitRead TVaultry::ReadLimit() {
    beginOperation();
    Passive = PassiveFlag;
    Binary = BinaryFlag;
    TypeSet();
    HostFileName = ".limit";
    // proftpd, pure-ftpd and vsftpd hide dot files from LIST as shipped, so the file is asked
    // for by name in any case: RETR works whatever LIST shows, on every server, while "LIST -a"
    // is not understood everywhere (and may be taken as a file name).
    const bool probe = !m_limitListed;
    std::optional<std::string> text;
    {
        // A failure here gets one message of its own below, not the bare FTP text.
        const auto quiet = m_report.quiet();
        text = fetchIntoMemory(*this, &TFtpClient::Get, "limit.txt");
    }
    // Only a transfer that the server confirmed holds the whole file: a cut-off one would give
    // whatever number its first bytes happen to make, which may be far above the account's.
    if (text && (ReplyCode() < 200 || ReplyCode() >= 300))
        text.reset();
    if (text) {
        keepCopy("limit.txt", *text);
        // The number is at the start; a huge file is not read whole.
        m_lastLimit = parseLimit(text->substr(0, 64));
        return {m_lastLimit, true, false};
    }
    // A copy of an earlier run is not this account's limit, and a 0 would block every upload.
    std::remove("limit.txt");
    // The server's own 550 means there is no such file; the client also uses 550 for a data
    // connection that broke, whose text is its own and does not begin with the code.
    if (probe && LastError == 550 && ErrorMessage().rfind("550", 0) == 0)
        return {kDefaultSlotLimit, false, false};
    // The account has a limit that could not be read. The default could be above it, so it is
    // not used: the last limit read in this session stands, and without one the caller blocks
    // sending until a later read succeeds.
    if (GaveUp())
        return {m_lastLimit >= 0 ? m_lastLimit : kDefaultSlotLimit, false, true};
    if (m_lastLimit >= 0) {
        m_report.show("The storage limit could not be read; the last known limit of " +
                      std::to_string(m_lastLimit) + " backups is kept.");
        return {m_lastLimit, true, true};
    }
    m_report.show("The storage limit could not be read, so no backup can be sent for now. "
                  "Deleting a backup or starting again reads it again.");
    return {kDefaultSlotLimit, false, true};
}

TSlotCheck TVaultry::CheckSlots() {
    // The whole directory, not the file the last transfer left named.
    HostFileName.clear();
    std::vector<TUlvoFileInfo> records = ListBackups();
    // A session that TLS ended (a data connection with another certificate) has said so once;
    // nothing more is asked of the server, nor said about a limit it could not give.
    if (GaveUp() || (!Online && TlsFailed())) {
        TSlotCheck none; // the screen is closing, or has no session: no limit is known
        none.UploadAllowed = false;
        none.LimitKnown = false;
        return none;
    }
    // What the program left on the server is no backup and takes no slot once it is gone: an
    // upload that a crash cut off, and an old backup kept aside during an overwrite whose
    // backup is listed again (that one holds the newer copy). An aside copy whose backup is
    // missing is the user's only copy of it and stays.
    std::vector<std::string> leftovers;
    for (const TUlvoFileInfo& info : records)
        if (isUploadTempName(info.FileName) || isRedundantAside(info, records))
            leftovers.push_back(info.FileName);
    std::vector<std::string> removed;
    for (const std::string& name : leftovers) {
        const bool gone = DiscardQuietly(name);
        if (isUploadTempName(name) || gone)
            std::erase_if(records,
                          [&](const TUlvoFileInfo& info) { return info.FileName == name; });
        if (gone && !isUploadTempName(name))
            removed.push_back(name);
    }
    const TLimitRead limit = ReadLimit();
    TSlotCheck check = checkSlots(records, limit.Limit, limit.Found);
    if (limit.Unreadable && m_lastLimit < 0) {
        // No limit is known: nothing may be sent until one is.
        check.UploadAllowed = false;
        check.LimitKnown = false;
    }
    check.Removed = std::move(removed);
    return check;
}

bool TVaultry::Upload(const std::string& name) {
    return Upload(vaultry::trimText(name), vaultry::trimText(name));
}

bool TVaultry::Upload(const std::string& localFile, const std::string& remoteName) {
    beginOperation();
    m_dropUploadEnd = false;
    // Packing can take longer than a server lets a session sit idle (vsftpd: five minutes).
    if (connectionFailed()) {
        ReportError();
        return false;
    }
    SetBinaryType();
    LocalFileName = localFile;
    HostFileName = remoteName;
    try {
        PutAsync();
    } catch (const std::exception& e) {
        m_report.show(e.what());
        return false;
    }
    return true;
}

bool TVaultry::SendBackup(const std::string& archive, const std::string& name) {
    m_upload = TBackupUpload{};
    m_downloading = false;
    m_stopped = false;
    m_uploadRetry.begin(RetryCount, RetryDelayScale);
    m_upload.Archive = archive;
    m_upload.Name = name;
    m_upload.Temp = makeUploadTempName();
    GrowingSource.reset();
    return Upload(archive, m_upload.Temp);
}

bool TVaultry::SendGrowingBackup(const std::shared_ptr<vaultry::GrowingFile>& archive,
                                 const std::string& name) {
    m_upload = TBackupUpload{};
    m_downloading = false;
    m_stopped = false;
    m_uploadRetry.begin(RetryCount, RetryDelayScale);
    GrowingSource.reset();
    beginOperation();
    m_dropUploadEnd = false;
    // The connection is made ready before packing starts: the packer does not wait on it.
    if (connectionFailed()) {
        ReportError();
        return false;
    }
    m_upload.Name = name;
    m_upload.Temp = makeUploadTempName();
    m_upload.Growing = archive;
    m_upload.PackingOver = false;
    GrowingSource = archive;
    archive->OnCreated = [this](vaultry::GrowingFile& file) { startGrowingUpload(file.path()); };
    return true;
}

void TVaultry::startGrowingUpload(const std::string& path) {
    // A session the server closed while the user sat in the archive window is opened again
    // once the archive is packed, and the archive then sent whole: the packer waits on no
    // connect. The type costs one round trip before the first byte is packed.
    if (!Online || !Connected())
        return;
    {
        const auto quiet = m_report.quiet();
        SetBinaryType();
    }
    if (LastError != 0 || !Online || !connectIdle())
        return;
    m_upload.Started = true;
    LocalFileName = path;
    HostFileName = m_upload.Temp;
    try {
        PutAsync();
    } catch (const std::exception& e) {
        // Taken up once the archive is packed, as a break of the upload.
        m_upload.EndHeld = true;
        m_upload.HeldFailed = true;
        m_breakText = e.what();
    }
}

bool TVaultry::PackingEnded(bool packed) {
    if (!m_upload.Growing || m_upload.PackingOver)
        return true;
    m_upload.Growing->OnCreated = nullptr;
    if (!packed) {
        abandonGrowingUpload();
        return true;
    }
    m_upload.PackingOver = true;
    if (!m_upload.Started) {
        // Sent whole now, as an archive kept from an earlier try is.
        m_upload.Started = true;
        return Upload(m_upload.archive(), m_upload.Temp);
    }
    if (m_upload.EndHeld) {
        m_upload.EndHeld = false;
        uploadRequestEnded(m_upload.HeldFailed);
    }
    return true;
}

void TVaultry::abandonGrowingUpload() {
    // The growing file says it failed, and the upload stops by itself on reading that; its
    // request is waited for, so that the session is still there to remove what it left.
    // The client is idle a moment before the request's end reaches us: only that end counts.
    if (m_upload.Started && !m_upload.EndHeld) {
        const int seconds = TimeoutSeconds > 0 ? TimeoutSeconds : 60;
        const vaultry::WaitEnd end =
            vaultry::waitUntil([this] { return m_upload.EndHeld; },
                               vaultry::Deadline(static_cast<long long>(seconds) * 1000));
        if (end != vaultry::WaitEnd::Done) {
            Abort();
            // An end that comes after all is no longer this upload's, and is not told.
            m_dropUploadEnd = !m_upload.EndHeld;
        }
    }
    const TBackupUpload upload = std::exchange(m_upload, TBackupUpload{});
    GrowingSource.reset();
    if (upload.Started)
        DiscardQuietly(upload.Temp);
    HostFileName.clear();
}

bool TVaultry::connectIdle() const {
    return State() == vaultry::TFtpState::ftpReady ||
           State() == vaultry::TFtpState::ftpNotConnected;
}

bool TVaultry::connectionFailed() {
    // A session the server closed (an idle one, say, while an archive was packed) is opened
    // again with the same settings.
    if (!Online)
        takeSessionSettings();
    bool connected = false;
    {
        // The reason goes into the one message that ReportError shows.
        const auto quiet = m_report.quiet();
        connected = EnsureConnected();
    }
    if (connected)
        return false;
    // A connect that could not even start has shown its own box; a TLS failure is the whole
    // story in its own words.
    if (!m_report.shown() && !TlsFailed())
        m_report.setFailure(cannotConnect);
    return true;
}

bool TVaultry::Download(const std::string& name, const std::string& localFile, std::int64_t size) {
    beginOperation();
    // The name comes from the server's listing and becomes a local path.
    if (!isPlainFileName(name)) {
        m_report.show("Invalid filename.");
        return false;
    }
    if (connectionFailed())
        return false;
    Passive = PassiveFlag;
    Binary = BinaryFlag;
    TypeSet();
    const std::string local = localFile.empty() ? name : localFile;
    // What a failed transfer leaves is no backup; a file that was there before is not ours.
    std::error_code error;
    const bool existed = std::filesystem::exists(local, error);
    m_downloading = true;
    m_stopped = false;
    m_breakText.clear();
    m_downloadRetry.begin(existed ? 0 : RetryCount, RetryDelayScale);
    bool fetched = false;
    {
        // The one message is chosen below.
        const auto quiet = m_report.quiet();
        m_downloadSize = size >= 0 || RetryCount <= 0 ? size : remoteSizeOf(name);
        HostFileName = name;
        LocalFileName = local;
        fetched = fetch(0) == transfer_retry::TSendStart::Whole;
        if (!fetched &&
            transfer_retry::classify(lastBreak()) == transfer_retry::TBreakKind::Transient)
            fetched = m_downloadRetry.resume() == transfer_retry::TRetryEnd::Whole;
    }
    m_downloading = false;
    if (fetched)
        return true;
    const bool stopped = AbortRequested() || m_stopped;
    // When the disk refused what arrived, that is the cause, whatever the server answered
    // after the data connection was shut on it.
    const std::string refused =
        existed || stopped ? std::string() : localWriteFailure(local, ByteCount());
    const std::filesystem::path where = std::filesystem::absolute(local, error);
    if (!existed)
        std::filesystem::remove(local, error);
    const std::string text = !m_breakText.empty() ? m_breakText : ErrorMessage();
    m_report.requestFailed(
        refused.empty() ? text : "Cannot write the file " + where.string() + ": " + refused + ".",
        stopped);
    return false;
}

bool TVaultry::RenameBackup(const std::string& name, const std::vector<std::string>& listed) {
    std::string newName;
    {
        TfrmRename dialog;
        dialog.setListedNames(listed);
        dialog.lblPrompt->setText(QString::fromStdString("Rename file " + name + " to"));
        dialog.edRenameTo->setText(QString::fromStdString(name));
        dialog.exec();
        newName = dialog.edRenameTo->text().toStdString();
    }
    if (newName.empty())
        return false;
    beginOperation();
    if (connectionFailed())
        return false;
    HostFileName = name;
    LocalFileName = vaultry::trimText(newName);
    // A refusal has shown its error box already; the screen must not show the row renamed.
    return Ren();
}

bool TVaultry::DeleteBackup(const std::string& name) {
    beginOperation();
    if (connectionFailed())
        return false;
    HostFileName = name;
    return Dele();
}

TVaultry::TReplaceOutcome TVaultry::ReplaceBackup(const std::string& temp, const std::string& name,
                                                  bool nameListed) {
    const auto quiet = m_report.quiet();
    TReplaceOutcome outcome;
    auto rename = [this](const std::string& from, const std::string& to) {
        HostFileName = from;
        LocalFileName = to;
        return Ren();
    };
    if (rename(temp, name)) {
        outcome.Result = TReplaceResult::Replaced;
        return outcome;
    }
    outcome.Failure = ErrorMessage();
    // Some servers refuse to rename over an existing file. Without an old backup in the way
    // the refusal has another cause, and moving it would not help.
    if (!nameListed)
        return outcome;
    // The old backup is moved aside, not deleted, until the new one has its name: whatever
    // fails or stops in between, one of the two is on the server under a name the list shows.
    // The aside name carries the upload's random part, so it meets no other file.
    const std::string aside = asideName(name, temp);
    if (!rename(name, aside)) {
        outcome.Failure = ErrorMessage();
        return outcome;
    }
    outcome.AsideName = aside;
    if (rename(temp, name)) {
        outcome.Result = TReplaceResult::Replaced;
        outcome.Failure.clear();
        HostFileName = aside;
        // A refused delete leaves a redundant copy, which the next slot check removes.
        if (!Dele()) {
            outcome.AsideLeft = true;
            outcome.Failure = ErrorMessage();
        }
        return outcome;
    }
    outcome.Failure = ErrorMessage();
    if (rename(aside, name)) {
        outcome.AsideName.clear();
        return outcome;
    }
    outcome.Result = TReplaceResult::OldSetAside;
    return outcome;
}

bool TVaultry::DiscardQuietly(const std::string& name) {
    if (!Online || !Connected() || !connectIdle())
        return false;
    const auto quiet = m_report.quiet();
    HostFileName = name;
    return Dele();
}

void TVaultry::ReportError() {
    m_report.report(ErrorMessage(), AbortRequested());
}

void TVaultry::keepCopy(const std::string& name, const std::string& text) {
    std::string message;
    if (!m_copies.write(name, text, message) && !message.empty() && !GaveUp())
        m_report.show(message);
}

void TVaultry::CloseSession() {
    try {
        QuitAsync();
    } catch (const std::exception&) {
        // Not connected or busy: there is no session to end politely.
    }
}

void TVaultry::StopTransfer() {
    m_stopped = true;
    Abort();
}

void TVaultry::SetBinaryType() {
    Binary = true;
    TypeSet();
}
