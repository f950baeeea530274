#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vaultry {
class ActionSteps;
class FileMoves;
class GrowingFile;
struct PackSurvey;
} // namespace vaultry

// The zip engine behind the archive step: a zipper (TZipCtl) and an unzipper (TUnzipCtl),
// driven like the controls they stand in for. Set the properties, then write `Action` last:
// the action runs to its end inside that call, raising its status and message events
// meanwhile and keeping the Qt event loop turning between blocks, so a Cancel click is seen
// at the next status event.
//
// Archives are zip files (deflate, or stored where data does not compress; WinZip AES-256
// when encrypted; Zip64 when sizes need it; names stored as the file system's bytes, flagged
// UTF-8 only when they are) that 7-Zip opens with the same password. They are written by
// ZipWriter (files are deflated whole on worker threads, several at a time, large ones in
// pieces; events stay on the calling thread). They are read back, after packing and when
// restoring, through the central directory as stored (our own reader: names byte for byte,
// the order of the entries); WinZip-AES entries are decrypted and inflated by our own reader
// (WinZipAesArchive), and libarchive reads the headers and every other entry.
//
// Message numbers (MsgID of MessageCallback). A failure raises its own message first, its
// text ending with what became of the action ("The archive was not made.", say), so the user
// gets one box; then TZipMessage::ActionStopped with that follow-up alone and mbType MbNone
// (never shown), so a handler always sees 11 as the end of a failed action:
//   1  ArchiveUnreadable  unzip: the archive file cannot be opened
//   2  ArchiveDamaged     unzip: not a zip archive, truncated, its structure broken, or an
//                         entry fails its CRC or authentication check
//   3  UnsafeEntry        unzip: an entry names a path outside the destination, a link or
//                         a special file; the whole archive is refused
//   4  OversizeEntry      unzip: an entry holds more data than it declares, or declares none
//   5  CannotWrite        unzip: a file or folder in the destination cannot be written
//   6  CannotReadSource   zip: a file to be archived cannot be read, or changed while read
//   7  CannotWriteArchive zip: the archive cannot be created or written
//   8  WrongPassword      unzip: the password does not open the archive (or none was given)
//   9  NothingToPack      zip: no file in the folder is to be packed; no archive is made
//   10 ArchiveUnsound     zip: the archive read back does not give every file back as
//                         packed (the check after packing); it is not kept
//   11 ActionStopped      either: the action ended without a result; nothing was changed,
//                         unless its text says the restore stopped before it was complete
//   12 LeftBehind         unzip: restored, but earlier copies set aside could not be removed
//   14 LeftOut            zip: what the folder holds that is not packed (links, special
//                         files, sub-folders, excluded names); informational, never shown
//   13 Summary            either: what a finished action did; informational, never shown
// Unless the handler answers (rc non-zero) or the message's mbType is MbNone (the summary,
// the left-out list, the end of a failed action), the engine shows the message in a box
// captioned with sz2 after the handler returns.
namespace vaultry {

enum TZipMessage : int {
    ArchiveUnreadable = 1,
    ArchiveDamaged = 2,
    UnsafeEntry = 3,
    OversizeEntry = 4,
    CannotWrite = 5,
    CannotReadSource = 6,
    CannotWriteArchive = 7,
    WrongPassword = 8,
    NothingToPack = 9,
    ArchiveUnsound = 10,
    ActionStopped = 11,
    LeftBehind = 12,
    Summary = 13,
    LeftOut = 14,
};

// mbType of a message: how the engine shows it.
enum TZipMessageBox : int { MbNone = 0, MbInformation = 1, MbWarning = 2, MbError = 3 };

} // namespace vaultry

// ItemName: the item in hand; Percent: 0 to 100; Cancel: written by the handler, non-zero
// stops the action.
using TZipStatusEvent = std::function<void(const std::string& ItemName, int Percent, int& Cancel)>;
// sz1: the message text; sz2: the box caption, may be overwritten; rc: non-zero answers the
// message, and the engine then shows nothing.
using TZipMessageEvent = std::function<void(int MsgID, int mbType, int p1, int p2,
                                            const std::string& sz1, std::string& sz2, int& rc)>;

// Common machinery of both controls: event delivery, cancel and the message loop.
class TZipEngineBase {
public:
    TZipEngineBase(const TZipEngineBase&) = delete;
    TZipEngineBase& operator=(const TZipEngineBase&) = delete;

    // 0 after a successful action; otherwise the last message number. Kept for callers that
    // want it; the archive window does not read it.
    int ErrorCode = 0;
    short Action() const { return m_action; }

protected:
    TZipEngineBase(const char* defaultCaption) : m_caption(defaultCaption) {}
    ~TZipEngineBase() = default;

    void beginAction(short action);
    // Raise a status event; true when the handler asked to stop (or the application ends).
    bool raiseStatus(const TZipStatusEvent& event, const std::string& item, int percent);
    void raiseMessage(const TZipMessageEvent& event, int msgId, int mbType,
                      const std::string& text);
    // A failure: its own message with `stopped` folded in, then ActionStopped with `stopped`
    // (not shown).
    void fail(const TZipMessageEvent& event, int msgId, const std::string& text,
              const std::string& stopped);
    // Lets the event loop run, at most every few milliseconds unless forced.
    void pumpEvents(bool force = false);

    short m_action = 0;

private:
    friend class vaultry::ActionSteps; // the steps of both actions raise their events

    std::string m_caption;
    long long m_lastPump = -1;
};

class TZipCtl : public TZipEngineBase {
public:
    TZipCtl() : TZipEngineBase("Zip") {}

    // Items to archive, blank-separated, each in double quotes when it holds blanks:
    // "folder/pattern". The folder part is where names in the archive start.
    std::string ItemList;
    std::string ZIPFile;
    bool EncryptFlag = false;
    std::string EncryptCode;
    short CompressionFactor = 6; // 0 stores, 1 to 9 deflate levels
    bool RecurseFlag = false;
    bool NoDirectoryEntriesFlag = false;
    bool NoDirectoryNamesFlag = false;
    bool ExcludeFollowingFlag = false;
    std::string ExcludeFollowing; // blank-separated patterns matched against file names
    // When set, the archive is published as it is packed, for a reader that takes it while it
    // grows (the upload): created with the temporary name, settled as the writer settles it,
    // complete once written and synced (before the read-back check), renamed when it takes
    // its name. A failure or cancel before it is complete marks it failed, before the failure
    // is reported. Null: nothing is published.
    std::shared_ptr<vaultry::GrowingFile> Growing;

    TZipStatusEvent OnZipMajorStatus;
    TZipStatusEvent OnZipMinorStatus;
    TZipMessageEvent OnZipMessageCallback;

    static constexpr short ActionArchive = 4;
    // Writing the action runs it; 4 archives ItemList into ZIPFile. Links are never followed
    // and special files never opened. The archive is written under a temporary name beside
    // ZIPFile, read back with the password as the restore reads it, and takes its name only
    // when it gives every packed file back; a failed or cancelled action leaves no archive.
    void setAction(short action);

    // What archiving the items would take and leave out, without archiving anything. False,
    // with the reason in `why`, when a folder cannot be read.
    bool survey(vaultry::PackSurvey& found, std::string& why) const;

private:
    class Packing; // the steps of one backup, in zip_ctl.cpp
    void archiveItems();
};

class TUnzipCtl : public TZipEngineBase {
public:
    TUnzipCtl() : TZipEngineBase("Unzip") {}

    std::string ZipFile;
    std::string Destination;
    std::string Filespec = "*.*"; // matched against each entry's file name
    std::string DecryptCode;
    bool DecryptFlag = false;
    bool RecurseFlag = false; // false: entries below a folder are left out

    // Where the commit's file moves go; null: the file system itself. Tests put failures here.
    vaultry::FileMoves* fileMoves = nullptr;

    TZipStatusEvent OnUnZipMajorStatus;
    TZipStatusEvent OnUnZipMinorStatus; // ItemName: the full path written to
    TZipMessageEvent OnUnZipMessageCallback;

    static constexpr short ActionExtract = 8;
    // Writing the action runs it; 8 extracts ZipFile into Destination. Every entry is
    // decrypted and checked, and written under a temporary name, before any file in the
    // destination is replaced; the files replaced are set aside until all are in place and
    // put back if one cannot be, so a failed or cancelled action leaves the destination as it
    // was. The one exception: when an earlier file cannot be put back either, it stays under
    // its set-aside name, the failure message names it and ActionStopped says the restore
    // stopped before it was complete.
    void setAction(short action);

private:
    class Extraction; // the steps of one restore, in unzip_ctl.cpp
    void extractItems();
};
