#include "storage/storage_client.h"

#include "app/app_state.h"
#include "base/wait.h"
#include "storage/login.h"
#include "storage/rename.h"
#include "storage/server_settings.h"
#include "storage/upload_temp_name.h"

#include <QCoreApplication>
#include <QEvent>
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

void TVaultry::onRequestDone(TFtpRequest rq, int errCode) {
    LastError = errCode;
    if (rq == TFtpRequest::ftpConnectAsync)
        m_connectDone = true;
    if (errCode != 0) {
        // An account without a limit file is the usual case, not a failure.
        if (m_limitProbe && errCode == 550)
            return;
        // An abort the user asked for is no failure; a shown text is not shown again by
        // ReportError.
        if (!m_quiet && !AbortRequested() && !ErrorMessage().empty()) {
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
        afterRequestDone(*this, Cwd());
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
    const std::string status = dialog.Status;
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

bool TVaultry::OpenSession() {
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
    return EnsureConnected();
}

bool TVaultry::EnsureConnected() {
    if (Online)
        return true;
    App().ShowNotice("Connecting to server...");
    // A connection whose login was refused is still open but useless; a new connect would be
    // refused as "already connected".
    if (Connected()) {
        Abort();
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    }
    // A failure left over from an earlier request must not end this wait before it starts.
    LastError = 0;
    m_connectDone = false;
    m_sessionClosed = false;
    try {
        ConnectAsync();
    } catch (const std::exception& e) {
        // Nothing is under way: say why and give up, notice gone.
        App().ErrorBox(e.what());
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
    if (vaultry::waitUntil(ended, limitMs) == vaultry::WaitEnd::DeadlinePassed) {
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
    std::vector<TUlvoFileInfo> records = ::ListBackups(*this);
    m_limitListed = std::any_of(records.begin(), records.end(), isLimitFile);
    return records;
}

int TVaultry::ReadLimit() {
    LimitFound = false;
    Passive = PassiveFlag;
    Binary = BinaryFlag;
    afterRequestDone(*this, TypeSet());
    HostFileName = ".limit";
    LocalFileName = "limit.txt";
    // proftpd, pure-ftpd and vsftpd hide dot files from LIST as shipped, so the file is asked
    // for by name in any case: RETR works whatever LIST shows, on every server, while "LIST -a"
    // is not understood everywhere (and may be taken as a file name).
    m_limitProbe = !m_limitListed;
    const bool fetched = afterRequestDone(*this, Get());
    m_limitProbe = false;
    if (!fetched) {
        // A failed fetch leaves an empty or an earlier copy behind: neither is this account's
        // limit, and a 0 would block every upload.
        std::remove("limit.txt");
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
    return parseLimit(head);
}

TSlotCheck TVaultry::CheckSlots() {
    // The whole directory, not the file the last transfer left named.
    HostFileName.clear();
    std::vector<TUlvoFileInfo> records = ListBackups();
    // An upload that a crash cut off is no backup and takes no slot; it is removed (best
    // effort) so it does not linger on the account.
    std::erase_if(records, [this](const TUlvoFileInfo& info) {
        if (!isUploadTempName(info.FileName))
            return false;
        DiscardQuietly(info.FileName);
        return true;
    });
    const int limit = ReadLimit();
    return checkSlots(records, limit, LimitFound);
}

bool TVaultry::Upload(const std::string& name) {
    return Upload(trimText(name), trimText(name));
}

bool TVaultry::Upload(const std::string& localFile, const std::string& remoteName) {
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
    if (EnsureConnected())
        return false;
    FailureText = cannotConnect;
    return true;
}

bool TVaultry::Download(const std::string& name, const std::string& localFile) {
    // The name comes from the server's listing and becomes a local path.
    if (!isPlainFileName(name)) {
        App().ErrorBox("Invalid filename.");
        return false;
    }
    // One connect attempt, one wait: a down server costs one box, not two.
    if (!Online && !OpenSession()) {
        FailureText = cannotConnect;
        return false;
    }
    if (connectionFailed())
        return false;
    Passive = PassiveFlag;
    Binary = BinaryFlag;
    afterRequestDone(*this, TypeSet());
    HostFileName = name;
    LocalFileName = localFile.empty() ? name : localFile;
    // What a failed transfer leaves is no backup; a file that was there before is not ours.
    std::error_code error;
    const bool existed = std::filesystem::exists(LocalFileName, error);
    if (afterRequestDone(*this, Get()))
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
    if (connectionFailed())
        return false;
    HostFileName = name;
    LocalFileName = trimText(newName);
    // A refusal has shown its error box already; the screen must not show the row renamed.
    return afterRequestDone(*this, Ren());
}

bool TVaultry::DeleteBackup(const std::string& name) {
    if (connectionFailed())
        return false;
    HostFileName = name;
    return afterRequestDone(*this, Dele());
}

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

TVaultry::TReplaceResult TVaultry::ReplaceBackup(const std::string& temp, const std::string& name,
                                                 bool nameListed) {
    QuietScope quiet(m_quiet);
    m_replaceFailure.clear();
    auto rename = [this](const std::string& from, const std::string& to) {
        HostFileName = from;
        LocalFileName = to;
        return afterRequestDone(*this, Ren());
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
    m_asideName = name + "-previous-" + temp.substr(temp.size() - 13, 8);
    if (!rename(name, m_asideName)) {
        m_replaceFailure = ErrorMessage();
        return TReplaceResult::Untouched;
    }
    if (rename(temp, name)) {
        HostFileName = m_asideName;
        afterRequestDone(*this, Dele());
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
    afterRequestDone(*this, Dele());
}

void TVaultry::ReportError() {
    if (!FailureText.empty())
        App().ErrorBox(FailureText);
    if (!ErrorMessage().empty() && ErrorMessage() != m_shownError && !AbortRequested())
        App().ErrorBox(ErrorMessage());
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
    afterRequestDone(*this, TypeSet());
}
