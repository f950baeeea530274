#include "storage/storage_client.h"

#include "app/app_state.h"
#include "base/wait.h"
#include "storage/login.h"
#include "storage/rename.h"
#include "storage/server_settings.h"
#include "storage/upload_temp_name.h"

#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

using vaultry::TFtpRequest;

namespace {

const char* const cannotConnect = "Cannot connect to server.";

// The dots of the connect notice are paced program-wide.
long long g_nextDotMs = 0;

// How long a closed session may still deliver the request-done of its connect request.
constexpr long long closeGraceMs = 1000;

} // namespace

namespace {

// Failed requests inside its scope leave their text in ErrorMessage() instead of a box.
class QuietScope {
public:
    explicit QuietScope(bool& quiet) : m_quiet(quiet), m_was(quiet) { m_quiet = true; }
    ~QuietScope() { m_quiet = m_was; }
    QuietScope(const QuietScope&) = delete;
    QuietScope& operator=(const QuietScope&) = delete;

private:
    bool& m_quiet;
    bool m_was;
};

} // namespace

TVaultry::TVaultry(QObject* owner) : TFtpClient(owner) {
    LoadSettings();
    OnRequestDone = [this](TFtpClient&, TFtpRequest rq, int errCode) {
        onRequestDone(rq, errCode);
    };
    OnSessionClosed = [this](TFtpClient&, int) { onSessionClosed(); };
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
    TlsFlag = settings.Tls;
    CaFileText = settings.CaFile;
}

void TVaultry::beginOperation() {
    m_cancelsAtStart = vaultry::cancelCount();
    m_errorShown = false;
    FailureText.clear();
}

void TVaultry::onRequestDone(TFtpRequest rq, int errCode) {
    LastError = errCode;
    if (rq == TFtpRequest::ftpConnectAsync)
        m_connectDone = true;
    if (errCode != 0) {
        // An account without a limit file is the usual case, not a failure.
        if (m_limitProbe && errCode == 550)
            return;
        // A failed upload is told by the screen, in one message that says what is left; an
        // abort or a wait the user gave up is no failure at all. A shown text is not shown
        // again by ReportError.
        const bool screenTells = rq == TFtpRequest::ftpPutAsync && OnUploadFailed;
        if (!m_quiet && !screenTells && !GaveUp() && !AbortRequested() && !ErrorMessage().empty()) {
            m_errorShown = true;
            m_shownError = ErrorMessage();
            App().ErrorBox(m_shownError);
        }
        if (rq == TFtpRequest::ftpPutAsync && OnUploadFailed)
            OnUploadFailed(*this);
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
    } else if (rq == TFtpRequest::ftpPutAsync) {
        if (OnUploadDone)
            OnUploadDone(*this);
    }
}

void TVaultry::onSessionClosed() {
    Online = false;
    m_sessionClosed = true;
}

std::string TVaultry::runLoginDialog() {
    TfrmLogin dialog;
    dialog.TlsCaFile = CaFileText;
    dialog.exec();
    std::string status = dialog.Status;
    if (status == TfrmLogin::CanConnectYes) {
        FtpUser = dialog.StoreUser;
        FtpPassword = dialog.StorePassword;
        LoginUser = trimText(dialog.edUsername->text().toStdString());
        App().Password = dialog.EnteredPassword();
    }
    return status;
}

bool TVaultry::Login() {
    while (true) {
        const std::string status = runLoginDialog();
        if (status == TfrmLogin::CanConnectYes)
            return true;
        if (status == TfrmLogin::UserCanceled)
            return false;
        // A closing application answers no more dialogs.
        if (App().Terminating() || vaultry::applicationTerminating())
            return false;
        App().Beep();
        App().ErrorBox("Login failed.");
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
        App().ErrorBox(e.what());
        App().HideNotice();
        m_errorShown = true;
        m_shownError = e.what();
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
    const vaultry::WaitEnd end = vaultry::waitUntil(ended, limitMs);
    if (end == vaultry::WaitEnd::Cancelled) {
        // The user gave up: drop the attempt without a word and without waiting for it.
        QuietScope quiet(m_quiet);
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
    std::vector<TUlvoFileInfo> records = ::ListBackups(*this);
    m_limitListed = std::any_of(records.begin(), records.end(), isLimitFile);
    return records;
}

int TVaultry::ReadLimit() {
    beginOperation();
    LimitFound = false;
    LimitUnreadable = false;
    Passive = PassiveFlag;
    Binary = BinaryFlag;
    TypeSet();
    HostFileName = ".limit";
    LocalFileName = "limit.txt";
    // proftpd, pure-ftpd and vsftpd hide dot files from LIST as shipped, so the file is asked
    // for by name in any case: RETR works whatever LIST shows, on every server, while "LIST -a"
    // is not understood everywhere (and may be taken as a file name).
    m_limitProbe = !m_limitListed;
    bool fetched = false;
    {
        // A failure here gets one message of its own below, not the bare FTP text.
        QuietScope quiet(m_quiet);
        fetched = Get();
    }
    // Only a transfer that the server confirmed holds the whole file: a cut-off one would give
    // whatever number its first bytes happen to make, which may be far above the account's.
    if (fetched && (ReplyCode() < 200 || ReplyCode() >= 300))
        fetched = false;
    // The server's own 550 means there is no such file; the client also uses 550 for a data
    // connection that broke, whose text is its own and does not begin with the code.
    const bool noLimitFile =
        m_limitProbe && LastError == 550 && ErrorMessage().rfind("550", 0) == 0;
    m_limitProbe = false;
    if (!fetched) {
        // A failed fetch leaves an empty or an earlier copy behind: neither is this account's
        // limit, and a 0 would block every upload.
        std::remove("limit.txt");
        if (noLimitFile)
            return kDefaultSlotLimit;
        // The account has a limit that could not be read. The default could be above it, so
        // it is not used: the last limit read in this session stands, and without one the
        // caller blocks sending until a later read succeeds.
        LimitUnreadable = true;
        if (GaveUp())
            return m_lastLimit >= 0 ? m_lastLimit : kDefaultSlotLimit;
        if (m_lastLimit >= 0) {
            App().ErrorBox("The storage limit could not be read; the last known limit of " +
                           std::to_string(m_lastLimit) + " backups is kept.");
            LimitFound = true;
            return m_lastLimit;
        }
        App().ErrorBox("The storage limit could not be read, so no backup can be sent for now. "
                       "Deleting a backup or starting again reads it again.");
        return kDefaultSlotLimit;
    }
    std::ifstream in("limit.txt", std::ios::binary);
    if (!in)
        return kDefaultSlotLimit;
    LimitFound = true;
    // The number is at the start; a huge file is not read whole.
    std::string head(64, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    m_lastLimit = parseLimit(head);
    return m_lastLimit;
}

TSlotCheck TVaultry::CheckSlots() {
    // The whole directory, not the file the last transfer left named.
    HostFileName.clear();
    std::vector<TUlvoFileInfo> records = ListBackups();
    if (GaveUp()) {
        TSlotCheck givenUp; // the screen is closing: nothing more is asked of the server
        givenUp.UploadAllowed = false;
        return givenUp;
    }
    // An upload that a crash cut off is no backup and takes no slot; it is removed (best
    // effort) so it does not linger on the account.
    std::erase_if(records, [this](const TUlvoFileInfo& info) {
        if (!isUploadTempName(info.FileName))
            return false;
        DiscardQuietly(info.FileName);
        return true;
    });
    const int limit = ReadLimit();
    TSlotCheck check = checkSlots(records, limit, LimitFound);
    if (LimitUnreadable && m_lastLimit < 0) {
        // No limit is known: nothing may be sent until one is.
        check.UploadAllowed = false;
        check.LimitKnown = false;
    }
    return check;
}

bool TVaultry::Upload(const std::string& name) {
    return Upload(trimText(name), trimText(name));
}

bool TVaultry::Upload(const std::string& localFile, const std::string& remoteName) {
    beginOperation();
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
        App().ErrorBox(e.what());
        return false;
    }
    return true;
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
        QuietScope quiet(m_quiet);
        connected = EnsureConnected();
    }
    if (connected)
        return false;
    // A connect that could not even start has shown its own box.
    if (!m_errorShown)
        FailureText = cannotConnect;
    return true;
}

bool TVaultry::Download(const std::string& name, const std::string& localFile) {
    // The name comes from the server's listing and becomes a local path.
    if (!isPlainFileName(name)) {
        App().ErrorBox("Invalid filename.");
        return false;
    }
    beginOperation();
    if (connectionFailed())
        return false;
    Passive = PassiveFlag;
    Binary = BinaryFlag;
    TypeSet();
    HostFileName = name;
    LocalFileName = localFile.empty() ? name : localFile;
    // What a failed transfer leaves is no backup; a file that was there before is not ours.
    std::error_code error;
    const bool existed = std::filesystem::exists(LocalFileName, error);
    if (Get())
        return true;
    if (!existed)
        std::filesystem::remove(LocalFileName, error);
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
    LocalFileName = trimText(newName);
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

TVaultry::TReplaceResult TVaultry::ReplaceBackup(const std::string& temp, const std::string& name,
                                                 bool nameListed) {
    QuietScope quiet(m_quiet);
    m_replaceFailure.clear();
    auto rename = [this](const std::string& from, const std::string& to) {
        HostFileName = from;
        LocalFileName = to;
        return Ren();
    };
    if (rename(temp, name))
        return TReplaceResult::Replaced;
    m_replaceFailure = ErrorMessage();
    // Some servers refuse to rename over an existing file. Without an old backup in the way
    // the refusal has another cause, and moving it would not help.
    if (!nameListed)
        return TReplaceResult::Untouched;
    // The old backup is moved aside, not deleted, until the new one has its name: whatever
    // fails or stops in between, one of the two is on the server under a name the list shows.
    // The aside name carries the upload's random part, so it meets no other file.
    m_asideName = name + "-previous-" + std::string(uploadTempTag(temp));
    if (!rename(name, m_asideName)) {
        m_replaceFailure = ErrorMessage();
        return TReplaceResult::Untouched;
    }
    if (rename(temp, name)) {
        HostFileName = m_asideName;
        Dele();
        return TReplaceResult::Replaced;
    }
    m_replaceFailure = ErrorMessage();
    return rename(m_asideName, name) ? TReplaceResult::Untouched : TReplaceResult::OldSetAside;
}

void TVaultry::DiscardQuietly(const std::string& name) {
    if (!Online || !Connected() || !connectIdle())
        return;
    QuietScope quiet(m_quiet);
    HostFileName = name;
    Dele();
}

void TVaultry::ReportError() {
    // One failure, one box: the stored text with the server's reason under it, unless that
    // reason has been shown already; nothing when the user gave up or aborted.
    if (GaveUp() || AbortRequested())
        return;
    std::string text = FailureText;
    if (!m_errorShown && !ErrorMessage().empty() && ErrorMessage() != m_shownError)
        text += (text.empty() ? "" : "\n") + ErrorMessage();
    if (!text.empty())
        App().ErrorBox(text);
    m_errorShown = true;
    FailureText.clear();
}

void TVaultry::CloseSession() {
    try {
        QuitAsync();
    } catch (const std::exception&) {
        // Not connected or busy: there is no session to end politely.
    }
}

void TVaultry::SetBinaryType() {
    Binary = true;
    TypeSet();
}
