#pragma once

#include "base/wait.h"
#include "net/ftp_client.h"
#include "storage/failure_reporter.h"
#include "storage/list_backups.h"
#include "storage/slot_check.h"
#include "storage/storage_limit.h"
#include "storage/transfer_retry.h"
#include "storage/ulvoutils.h"
#include "storage/upload_outcome.h"
#include "storage/working_copy.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The one object through which a transfer screen reaches the storage service: an FTP client
// with the service's rules on top (server settings, the login gate, a visible connect step,
// the user's own remote directory after every connection, the storage limit, and the upload,
// download, rename and delete of backups). Everything runs on the UI thread; the synchronous
// operations keep the event loop turning while they wait.
class TVaultry : public vaultry::TFtpClient, private transfer_retry::TRetryHost {
public:
    // Loads the server settings at once (serv.ini, see ServerSettingsPath()); a settings file
    // that cannot be written throws std::runtime_error.
    explicit TVaultry(QObject* owner = nullptr);
    ~TVaultry() override;

    bool Online = false; // a connect request completed without error; false once closed
    int LastError = 0;   // error code of the most recently completed request
    std::string FtpUser, FtpPassword; // from an accepted login
    std::string LoginUser;            // the typed user name, trimmed
    std::string RemoteDir;            // entered after every connection
    std::string PortText, HostText;
    bool PassiveFlag = true;
    bool BinaryFlag = true;
    int TimeoutSeconds = 60;
    int MaxRateKiB = 0;     // serv.ini "maxrate"
    bool TlsFlag = false;   // serv.ini "tls"
    std::string CaFileText; // serv.ini "cafile"
    int ConnectCount = 0;   // connect waits finished, successful or not
    // serv.ini "retries": attempts after a transfer broke before it is given up (0: none).
    int RetryCount = 5;
    // Scales the waits between attempts (2, 4, 8, 16, 30 ... seconds); tests make them short.
    double RetryDelayScale = 1.0;

    // Fired once, after the first connection of the client's life has been made and the remote
    // directory entered (the screens fill their lists here).
    std::function<void(TVaultry& sender)> OnConnected;
    // An upload request completed without error.
    std::function<void(TVaultry& sender)> OnUploadDone;
    // An upload request ended in error; its message is left to the handler (FinishUpload).
    std::function<void(TVaultry& sender)> OnUploadFailed;
    // A transfer broke and is tried again after a wait, once per attempt: "Connection lost.
    // Trying again in 8 s (attempt 2 of 5)" (the seconds before any RetryDelayScale).
    std::function<void(TVaultry& sender, const std::string& status)> OnRetryWait;

    void LoadSettings();

    // The login gate: the login dialog until the service accepts the user (true) or the user
    // cancels (false); every other outcome beeps, says "Login failed." and asks again.
    bool Login();
    bool OpenSession();
    // Connects when not connected, with the "Connecting to server..." notice gaining one "."
    // a second. Ends when the connect request completes, when the session closes without it
    // completing, or after TimeoutSeconds (60 when that is not above 0).
    bool EnsureConnected();

    // The remote listing of the current directory, or of HostFileName when that is set (as
    // after a transfer). It is fetched into memory and then copied to "ftpdir.txt": a working
    // folder that refuses the copy is said once, and the list is still the server's.
    std::vector<TUlvoFileInfo> ListBackups();
    // The number in ".limit", fetched like the listing and copied to "limit.txt" (no copy is
    // left when it could not be fetched). It is fetched whether or not a listing showed it, as
    // servers hide dot files by default; unless the last listing showed it, the server's 550
    // means "no limit file" (the default limit, not found). A limit that could not be read
    // keeps the last one read in this session and says so once; without one it is unreadable
    // and not found.
    TLimitRead ReadLimit();
    // The backup screen's slot check: lists the whole directory, removes what the program left
    // there that is no backup (a cut-off upload; an old copy set aside whose backup is listed),
    // reads the limit, and tells whether one more backup may be sent (see checkSlots).
    TSlotCheck CheckSlots();
    // Starts an asynchronous upload of the local file under the same (trimmed) name;
    // OnUploadDone follows on success. False, after an error box, when it could not start.
    bool Upload(const std::string& name);
    // The same, from a local file under a remote name of its own.
    bool Upload(const std::string& localFile, const std::string& remoteName);
    // A backup: `archive` is sent under a name of the program's own, which becomes `name` only
    // once FinishUpload has checked it. OnUploadDone or OnUploadFailed follows; false, after an
    // error box, when it did not start.
    bool SendBackup(const std::string& archive, const std::string& name);
    // The same for an archive that is still being packed: the connection is made ready now, and
    // the upload starts as soon as the packer has made the file, sending what is settled as it
    // settles. Its end (OnUploadDone or OnUploadFailed, and any retry) waits for PackingEnded.
    bool SendGrowingBackup(const std::shared_ptr<vaultry::GrowingFile>& archive,
                           const std::string& name);
    // The packer of a growing backup is done. `packed`: the archive is whole and read back
    // sound, and the upload's end comes (or came) as for SendBackup. Otherwise the upload stops
    // and what it left on the server goes, without a word: the packer has said what failed.
    // False, after an error box, when an upload that had to wait for the whole archive (the
    // session was lost meanwhile) could not start.
    bool PackingEnded(bool packed);
    // From OnUploadDone or OnUploadFailed of SendBackup's upload: checks the upload's size in the
    // server's listing, gives it the backup's name (moving an old backup aside meanwhile where
    // the server will not rename over it), and removes what is left of a failed one.
    TUploadOutcome FinishUpload();
    // Into `localFile`, or into the working directory under the same name when that is empty.
    // A name that is not a plain file name (a path, "." or "..", a control character) is
    // refused and nothing is written. A failure has its one box when this returns, naming the
    // local disk first when it refused what arrived.
    // The download is whole only at `size` bytes (when not known, the server's SIZE is asked
    // while retrying is on); a short one is a broken transfer and goes on from where it broke.
    bool Download(const std::string& name, const std::string& localFile = {},
                  std::int64_t size = -1);
    // Gives the uploaded file `temp` the backup's name. A server that will not rename over an
    // existing file gets the listed old backup moved aside first, and deleted only once the
    // upload has its name. No error box: the caller says what happened.
    enum class TReplaceResult {
        Replaced,    // `name` is now the upload
        Untouched,   // nothing was renamed or deleted
        OldSetAside, // the old backup is under AsideName and the upload still under `temp`
    };
    struct TReplaceOutcome {
        TReplaceResult Result = TReplaceResult::Untouched;
        std::string AsideName; // where the old backup was moved, when it was
        std::string Failure;   // the server's answer that stopped the replace
        // Replaced, but the server refused to delete the old backup under AsideName (Failure).
        bool AsideLeft = false;
    };
    TReplaceOutcome ReplaceBackup(const std::string& temp, const std::string& name,
                                  bool nameListed);
    // Best effort, without an error box and without connecting: removes a file of the
    // program's own (a cut-off upload) while the session is open. True when the server did.
    bool DiscardQuietly(const std::string& name);
    // Runs the rename dialog over the names the screen lists, then renames on the server. False
    // when the user cancelled, there is no connection or the server refused (its error box has been
    // shown). The new name is left in LocalFileName.
    bool RenameBackup(const std::string& name, const std::vector<std::string>& listed);
    // False when there is no connection or the server refused (error box shown).
    bool DeleteBackup(const std::string& name);
    // One error box for the latest operation's failure, unless it has had one: "Cannot connect
    // to server." with the reason under it, or the FTP client's last error; nothing when the
    // user gave up or aborted.
    void ReportError();
    void CloseSession();
    void SetBinaryType();
    // The user stops the transfer under way (the restore screen's Abort): the request is
    // dropped, and a wait between attempts ends without another one.
    void StopTransfer();
    // A request is under way (a listing, a transfer, a rename...): another one would be refused.
    bool Busy() const { return !connectIdle(); }
    // The user gave up (closed the window, cancelled) during the latest operation: what failed
    // because of it is no error and owes no message.
    bool GaveUp() const { return m_report.gaveUp(); }

private:
    // Every operation starts here: a give-up and a failure belong to the one under way.
    void beginOperation();
    // The login's and serv.ini's values into the FTP client, for a session about to open.
    void takeSessionSettings();
    // The dialog's status word; `failure` is what to say instead of "Login failed.", if anything.
    std::string runLoginDialog(std::string& failure);
    // The program's answer to the control connection's certificate (certificate_trust.h); the
    // time the user takes to answer does not count against the connect wait.
    vaultry::TlsVerdict checkCertificate(const vaultry::TlsCertificate& peer);
    void onRequestDone(vaultry::TFtpRequest rq, int errCode);
    // A backup's (or a plain) upload request ended: retried, or told to the handlers.
    void uploadRequestEnded(bool failed);
    // The packer of a growing backup failed: the upload ends, and its file on the server goes.
    void abandonGrowingUpload();
    // The packer has made the archive file: its upload starts, when the session is there.
    void startGrowingUpload(const std::string& path);
    void onSessionClosed();
    bool connectionFailed();
    // No request under way: a closed session has nothing more to report.
    bool connectIdle() const;
    // A copy of what the server sent, in the working folder; a folder that refuses it is said
    // once.
    void keepCopy(const std::string& name, const std::string& text);

    // Going on after a break (transfer_resume.cpp): the steps of an attempt, for TTransferRetry.
    void retryStatus(const std::string& text) override;
    bool pause(long long ms) override;
    bool reconnect() override;
    transfer_retry::TBreakFacts lastBreak() override;
    std::optional<std::int64_t> heldSize() override;
    std::optional<bool> tailMatches(std::int64_t end) override;
    std::int64_t totalSize() override;
    transfer_retry::TSendStart send(std::int64_t offset, bool append) override;
    // A backup's upload request failed: true when it goes on (sent again, or found whole and
    // OnUploadDone fired), false when it has failed for good (m_upload says why).
    bool uploadGoesOn();
    // While retrying is on: the server holds less of the upload it confirmed than the archive
    // (m_breakText says so). False when it holds all, or cannot tell (the listing decides).
    bool uploadCameShort();
    // The fetch of `name` into LocalFileName from `offset`, whole only when it reached the size
    // the server gave.
    transfer_retry::TSendStart fetch(std::int64_t offset);
    // The size of `name` on the server before a download, -1 when it cannot be had.
    std::int64_t remoteSizeOf(const std::string& name);

    TFailureReporter m_report;
    TWorkingCopy m_copies;
    TBackupUpload m_upload; // the backup SendBackup started, until FinishUpload
    std::optional<vaultry::Deadline> m_connectDeadline; // the running connect wait's
    bool m_connectDone = false;   // the connect request of the running wait has completed
    bool m_sessionClosed = false; // the session closed during the running wait
    bool m_hasConnected = false;  // OnConnected has been fired
    bool m_limitListed = false;   // the last listing showed the limit file
    int m_lastLimit = -1;         // the limit last read from ".limit"; -1 before any
    transfer_retry::TTransferRetry m_uploadRetry{*this, transfer_retry::TDirection::Upload};
    transfer_retry::TTransferRetry m_downloadRetry{*this, transfer_retry::TDirection::Download};
    bool m_downloading = false;       // the retry steps serve a download, not an upload
    bool m_dropUploadEnd = false;     // an abandoned upload's request was aborted unended
    std::int64_t m_downloadSize = -1; // what the server gave for the download, -1: not known
    std::string m_breakText;          // a break the client found itself (a short download)
    bool m_stopped = false;           // StopTransfer during the current transfer
};
