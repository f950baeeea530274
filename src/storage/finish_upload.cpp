// The end of a backup's upload: the checks and the naming that make it a backup, or the clean-up
// and the one message when it is not one.
#include "storage/storage_client.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace {

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(path, ec);
    return ec ? path : where.string();
}

TUploadOutcome failed(std::string text) {
    TUploadOutcome outcome;
    outcome.Kind = TUploadOutcome::TKind::Failed;
    outcome.Text = std::move(text);
    return outcome;
}

// What the server lists of the upload, and whether it lists the backup's name; false when the
// listing itself failed.
bool listUpload(TVaultry& client, const TBackupUpload& upload,
                std::optional<TUlvoFileInfo>& uploaded, bool& nameListed) {
    // The whole directory, not the one name: a name is an argument that servers may read as
    // options or patterns.
    client.HostFileName.clear();
    const std::vector<TUlvoFileInfo> records = client.ListBackups();
    if (client.LastError != 0)
        return false;
    for (const TUlvoFileInfo& info : records) {
        if (info.FileName == upload.Temp)
            uploaded = info;
        if (info.FileName == upload.Name)
            nameListed = true;
    }
    return true;
}

// The new backup as the server lists it now; the upload's own record under the new name when
// that listing fails (a rename keeps size and date).
TUlvoFileInfo listedBackup(TVaultry& client, const std::string& name, TUlvoFileInfo uploaded) {
    client.HostFileName.clear();
    for (const TUlvoFileInfo& info : client.ListBackups())
        if (info.FileName == name)
            return info;
    uploaded.FileName = name;
    return uploaded;
}

} // namespace

TUploadOutcome TVaultry::FinishUpload() {
    const TBackupUpload upload = std::exchange(m_upload, TBackupUpload{});
    GrowingSource.reset();
    if (!upload.Sent && upload.GaveUp) {
        // The user left while the upload waited to go on: nothing to say, the archive stays.
        DiscardQuietly(upload.Temp);
        TUploadOutcome outcome;
        outcome.KeepArchive = true;
        return outcome;
    }
    if (!upload.Sent) {
        // What reached the server is not a backup; the old backup of that name was never
        // touched. The archive is all the user has of this backup: it stays, and the message
        // says where.
        DiscardQuietly(upload.Temp);
        TUploadOutcome outcome =
            failed("The backup " + upload.Name + " was not completed: " +
                   (upload.Failure.empty() ? std::string("the upload failed.") : upload.Failure) +
                   "\nThe local archive is kept as " + absolutePath(upload.archive()) + ".");
        outcome.KeepArchive = true;
        return outcome;
    }
    // The listings below say nothing of their own: what they find goes into the one message.
    const auto quiet = m_report.quiet();
    const std::uint64_t archiveSize = LocalFileSize(upload.archive()).value_or(kUnreadableFileSize);
    std::optional<TUlvoFileInfo> uploaded;
    bool nameListed = false;
    const bool listed = listUpload(*this, upload, uploaded, nameListed);
    const std::string size = uploaded ? DigitsOnly(uploaded->SizeText) : std::string();
    if (!listed || size != std::to_string(archiveSize)) {
        const std::string found =
            !listed ? "the listing failed: " + ErrorMessage()
                    : "the server lists " +
                          (size.empty() ? std::string("no such file") : size + " bytes") +
                          ", the archive has " + std::to_string(archiveSize) + " bytes.";
        DiscardQuietly(upload.Temp);
        return failed("The upload of " + upload.Name + " could not be confirmed: " + found +
                      " No backup on the server was replaced.");
    }
    const TReplaceOutcome replace = ReplaceBackup(upload.Temp, upload.Name, nameListed);
    switch (replace.Result) {
    case TReplaceResult::Replaced:
        break;
    case TReplaceResult::Untouched:
        DiscardQuietly(upload.Temp);
        return failed("The backup " + upload.Name + " could not be put in place: " +
                      replace.Failure + " No backup on the server was replaced.");
    case TReplaceResult::OldSetAside: {
        // The old backup is safe under its new name; the upload would be taken for a cut-off
        // one at the next start and removed then, so it goes now.
        DiscardQuietly(upload.Temp);
        TUploadOutcome outcome = failed(
            "The old backup " + upload.Name + " is now on the server as " + replace.AsideName +
            ", but the new one could not be given its name: " + replace.Failure +
            " The new one was not kept.");
        outcome.SetAsideAs = replace.AsideName;
        return outcome;
    }
    }
    TUploadOutcome outcome;
    outcome.Kind = TUploadOutcome::TKind::Complete;
    outcome.Text = "Upload is complete.";
    if (replace.AsideLeft)
        outcome.Text += "\nThe old copy of " + upload.Name + " is still on the server as " +
                        replace.AsideName +
                        ", as the server would not delete it: " + replace.Failure +
                        " It is deleted when the next backup starts.";
    outcome.Listed = listedBackup(*this, upload.Name, *uploaded);
    return outcome;
}
