#pragma once

#include "base/growing_file.h"
#include "storage/ulvoutils.h"

#include <memory>

#include <optional>
#include <string>

// What became of a backup's upload, once the storage client has checked it against the server's
// listing and given it its name (or found that it could not), with the one message the user is
// owed. The screen shows it and acts on it; the rules behind it are the storage client's.
struct TUploadOutcome {
    enum class TKind {
        Complete, // the backup has its name on the server
        Failed,   // no backup was made; Text says what became of the old one (empty when the
                  // user gave up)
    };

    TKind Kind = TKind::Failed;
    std::string Text;
    // The local archive is all there is of this backup now: it stays after the screen has gone,
    // and Text says where.
    bool KeepArchive = false;
    // Complete: the new backup as the server lists it now, for its row.
    std::optional<TUlvoFileInfo> Listed;
    // Failed with the old backup moved aside: its row now stands for this name.
    std::string SetAsideAs;
};

// A backup on its way: the archive, sent under the program's own name Temp until it has been
// checked and given the backup's Name.
struct TBackupUpload {
    std::string Archive, Name, Temp;
    bool Sent = false;   // the transfer completed without error
    std::string Failure; // why it did not
    bool GaveUp = false; // ...because the user gave up while it waited to go on

    // An archive sent while it is packed. Until the packer is done, the upload's end is held:
    // a whole upload is no backup before the archive has read back sound, and a break goes on
    // only from an archive that is all there.
    std::shared_ptr<vaultry::GrowingFile> Growing;
    bool Started = false;    // the upload request went out
    bool PackingOver = true; // the packer made the archive and it read back sound
    bool EndHeld = false;    // the upload request ended while packing went on...
    bool HeldFailed = false; // ...and failed

    // Where the archive is now: a packed one takes its name only after it read back.
    const std::string& archive() const { return Growing ? Growing->path() : Archive; }
};
