#include "archive/action_steps.h"
#include "archive/archive_handles.h"
#include "archive/central_directory.h"
#include "archive/engine_text.h"
#include "archive/entry_name.h"
#include "archive/file_descriptor.h"
#include "archive/restore_commit.h"
#include "archive/wildcard.h"
#include "archive/winzip_aes_reader.h"
#include "archive/zip_engine.h"
#include "base/page_buffer.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vaultry;

namespace {

constexpr size_t BlockSize = 256UL * 1024;
const char* const NothingChanged = "Nothing was restored; the destination is unchanged.";

struct PlannedEntry {
    std::string name; // without a trailing separator
    bool directory = false;
    unsigned long long size = 0;
    mode_t perm = 0644;
    bool mtimeSet = false;
    struct timespec mtime {};
    fs::path target;
    std::string temp;
};

// Everything written so far: temporary files and the folders made for them. Unless the
// restore commits, they are removed again, so the destination ends as it began.
class RestoreTransaction {
public:
    RestoreTransaction() = default;
    ~RestoreTransaction() {
        if (m_committed)
            return;
        for (const std::string& t : m_temps)
            ::unlink(t.c_str());
        for (auto it = m_dirs.rbegin(); it != m_dirs.rend(); ++it)
            ::rmdir(it->c_str());
    }
    RestoreTransaction(const RestoreTransaction&) = delete;
    RestoreTransaction& operator=(const RestoreTransaction&) = delete;

    void addTemp(const std::string& path) { m_temps.insert(path); }
    void tempMoved(const std::string& path) { m_temps.erase(path); }
    void addDir(const std::string& path) { m_dirs.push_back(path); }
    void commit() { m_committed = true; }

private:
    std::set<std::string> m_temps;
    std::vector<std::string> m_dirs;
    bool m_committed = false;
};

bool allZero(const char* p, size_t n) {
    return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

// Writes all of it, leaving a hole for blocks of zeros (the size is fixed by ftruncate).
bool writeBlock(int fd, const char* p, size_t n) {
    if (allZero(p, n))
        return ::lseek(fd, static_cast<off_t>(n), SEEK_CUR) >= 0;
    return writeAll(fd, p, n);
}

} // namespace

// One restore, in four steps: plan (the table of contents, every entry judged), validate
// (the destination can take the plan), extract (every entry checked and written under a
// temporary name) and commit (all files put in place, or none). A step that fails records
// why and returns false; report() is the one place that tells the user.
class TUnzipCtl::Extraction : private ActionSteps {
public:
    explicit Extraction(TUnzipCtl& ctl)
        : ActionSteps(ctl, ctl.OnUnZipMajorStatus, ctl.OnUnZipMessageCallback, NothingChanged),
          m_ctl(ctl), m_zip(ctl.ZipFile) {}

    void run() {
        if (!(openable() && loadDirectory() && plan() && validate() && extract() && commit()))
            report();
    }

private:
    // Steps.
    bool openable();
    bool loadDirectory();
    bool plan();
    bool planEntry(archive_entry* e, std::string name, std::vector<NamedEntry>& named);
    bool validate();
    bool extract();
    bool extractFile(archive* r, WinZipAesArchive& ownAes, PlannedEntry& p);
    bool copyData(archive* r, WinZipAesEntryReader* own, const PlannedEntry& p, int fd);
    bool commit();

    // Helpers.
    ArchiveReader openReader() const;
    const CentralRecord* recordOf(size_t index, archive_entry* e) const;
    bool ensureRoot();
    bool ensureFolder(const fs::path& relative);
    bool readFailed(archive* r, const WinZipAesEntryReader* own, const std::string& entry);

    bool damaged(archive* a, const std::string& entry) {
        const char* why = a ? archive_error_string(a) : nullptr;
        return refuse(ArchiveDamaged, "The archive " + m_zip + " is damaged" +
                                          (entry.empty() ? std::string() : " at " + entry) + ": " +
                                          (why ? why : "not a readable zip archive"));
    }

    TUnzipCtl& m_ctl;
    const std::string& m_zip;
    CentralDirectory m_directory;
    std::vector<PlannedEntry> m_plan;
    std::vector<int> m_planOfEntry; // per entry in archive order: index into plan, or -1
    fs::path m_root;
    vaultry::PageBuffer m_buffer{BlockSize};
    // Declared last: it removes what was written (unless committed) after report() has run.
    RestoreTransaction m_tx;
};

void TUnzipCtl::setAction(short action) {
    beginAction(action);
    if (action == ActionExtract)
        extractItems();
}

void TUnzipCtl::extractItems() {
    Utf8LocaleScope utf8;
    Extraction(*this).run();
}

bool TUnzipCtl::Extraction::openable() {
    FileDescriptor probe(::open(m_zip.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.valid())
        return refuse(ArchiveUnreadable,
                      "Cannot open the archive " + m_zip + ": " + osError(errno));
    return true;
}

// Names come from the central directory as stored, byte for byte: a general-purpose reader
// would convert their character set, compose decomposed Unicode, and take every backslash
// for a separator, which only archives made on Windows mean.
bool TUnzipCtl::Extraction::loadDirectory() {
    std::string why;
    if (!m_directory.load(m_zip, why))
        return refuse(ArchiveDamaged, "The archive " + m_zip + " is damaged: " + why);
    return true;
}

ArchiveReader TUnzipCtl::Extraction::openReader() const {
    ArchiveReader r(archive_read_new());
    // Only the central directory's view of the archive: sizes are known in advance and a
    // truncated file is refused instead of being read as far as it goes.
    archive_read_support_format_zip_seekable(r.get());
    if (m_ctl.DecryptFlag && !m_ctl.DecryptCode.empty())
        archive_read_add_passphrase(r.get(), m_ctl.DecryptCode.c_str());
    if (archive_read_open_filename(r.get(), m_zip.c_str(), 64UL * 1024) != ARCHIVE_OK)
        return nullptr;
    return r;
}

// The record of the index-th header read, when both agree on the entry.
const CentralRecord* TUnzipCtl::Extraction::recordOf(size_t index, archive_entry* e) const {
    const CentralRecord* record = m_directory.inReadOrder(index);
    if (!record ||
        !readerAgrees(*record, archive_entry_pathname(e),
                      archive_entry_size_is_set(e) && archive_entry_filetype(e) == AE_IFREG,
                      static_cast<uint64_t>(archive_entry_size(e))))
        return nullptr;
    return record;
}

// The archive's table of contents. Every entry is judged before anything is written, so one
// bad entry refuses the whole archive.
bool TUnzipCtl::Extraction::plan() {
    ArchiveReader r = openReader();
    if (!r)
        return damaged(nullptr, "");
    archive_entry* e = nullptr;
    std::vector<NamedEntry> named;
    for (;;) {
        int rc = archive_read_next_header(r.get(), &e);
        if (rc == ARCHIVE_EOF)
            break;
        const CentralRecord* record =
            rc == ARCHIVE_OK ? recordOf(m_planOfEntry.size(), e) : nullptr;
        if (!record)
            return damaged(r.get(), "");
        if (!planEntry(e, entryPathOf(*record), named))
            return false;
    }
    if (m_planOfEntry.size() != m_directory.size())
        return damaged(r.get(), "");
    // Two entries for one file would leave only one of them, and the restore would still
    // report success; a name that is both file and folder can never be put in place.
    std::string clash, why;
    if (!entriesFitTogether(named, clash, why))
        return refuse(UnsafeEntry, "The archive " + m_zip + " holds the entry \"" + clash +
                                       "\" that cannot be restored: " + why + ".");
    return true;
}

bool TUnzipCtl::Extraction::planEntry(archive_entry* e, std::string name,
                                      std::vector<NamedEntry>& named) {
    std::string why;
    if (!isSafeEntryName(name, why))
        return refuse(UnsafeEntry, "The archive " + m_zip + " holds the entry \"" + name +
                                       "\" that would be written outside the destination (" + why +
                                       ").");
    const mode_t type = archive_entry_filetype(e);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) ||
        archive_entry_symlink(e))
        return refuse(UnsafeEntry, "The archive " + m_zip + " holds the entry \"" + name +
                                       "\" that is a link or a special file.");
    PlannedEntry p;
    p.directory = type == AE_IFDIR;
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    p.name = name;
    named.push_back({name, p.directory});
    const bool nested = name.find('/') != std::string::npos;
    const std::string base = fs::path(name).filename().string();
    const bool wanted = p.directory
                            ? m_ctl.RecurseFlag
                            : (m_ctl.RecurseFlag || !nested) && wildcardMatch(m_ctl.Filespec, base);
    if (!p.directory) {
        if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0)
            return refuse(OversizeEntry, "The archive " + m_zip +
                                             " does not declare the size of \"" + name + "\".");
        p.size = static_cast<unsigned long long>(archive_entry_size(e));
        p.perm = archive_entry_perm(e) & 0777;
        if (p.perm == 0)
            p.perm = 0644;
        p.perm |= 0600;
    }
    if (archive_entry_mtime_is_set(e)) {
        p.mtimeSet = true;
        p.mtime.tv_sec = archive_entry_mtime(e);
        p.mtime.tv_nsec = archive_entry_mtime_nsec(e);
    }
    m_planOfEntry.push_back(wanted ? static_cast<int>(m_plan.size()) : -1);
    if (wanted)
        m_plan.push_back(std::move(p));
    return true;
}

bool TUnzipCtl::Extraction::validate() {
    m_root = m_ctl.Destination.empty() ? fs::path(".") : fs::path(m_ctl.Destination);
    for (PlannedEntry& p : m_plan) {
        p.target = m_root / p.name;
        if (!p.directory)
            m_total += p.size;
    }
    // A file that would land on an existing folder can never be put in place; find out
    // before writing anything.
    for (const PlannedEntry& p : m_plan) {
        std::error_code ec;
        if (!p.directory && fs::is_directory(fs::symlink_status(p.target, ec)))
            return refuse(CannotWrite, "Cannot restore the file " + p.target.string() +
                                           ": a folder has that name.");
    }
    return true;
}

// Makes the destination and the folders above it that are missing.
bool TUnzipCtl::Extraction::ensureRoot() {
    struct stat st {};
    if (::stat(m_root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        return refuse(CannotWrite, "The destination " + m_root.string() + " is not a folder.");
    }
    fs::path missing = m_root;
    std::vector<fs::path> made;
    while (!missing.empty() && ::stat(missing.c_str(), &st) != 0) {
        made.push_back(missing);
        missing = missing.parent_path();
    }
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0)
            return refuse(CannotWrite,
                          "Cannot create the folder " + it->string() + ": " + osError(errno));
        m_tx.addDir(it->string());
    }
    return true;
}

// Makes a folder and those above it below the destination; refuses to pass through anything
// that is not a real folder (a link would lead outside the destination).
bool TUnzipCtl::Extraction::ensureFolder(const fs::path& relative) {
    if (!ensureRoot())
        return false;
    fs::path at = m_root;
    struct stat st {};
    for (const fs::path& part : relative) {
        at /= part;
        if (::lstat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                continue;
            return refuse(CannotWrite,
                          "Cannot restore into " + at.string() + ": it is not a folder.");
        }
        if (::mkdir(at.c_str(), 0755) != 0)
            return refuse(CannotWrite,
                          "Cannot create the folder " + at.string() + ": " + osError(errno));
        m_tx.addDir(at.string());
    }
    return true;
}

// Every selected entry decrypted, checked and written under a temporary name.
bool TUnzipCtl::Extraction::extract() {
    ArchiveReader r = openReader();
    if (!r)
        return damaged(nullptr, "");
    // WinZip-AES entries are decrypted by our own reader where it can vouch for the entry;
    // libarchive's redoes the AES key schedule every 16 bytes. It reads the rest.
    WinZipAesArchive ownAes(m_zip, m_ctl.DecryptFlag ? m_ctl.DecryptCode : std::string());
    archive_entry* e = nullptr;
    for (size_t index = 0;; ++index) {
        int rc = archive_read_next_header(r.get(), &e);
        if (rc == ARCHIVE_EOF && index == m_planOfEntry.size())
            return true;
        if (rc != ARCHIVE_OK || index >= m_planOfEntry.size())
            return damaged(r.get(), "");
        if (m_planOfEntry[index] < 0)
            continue;
        PlannedEntry& p = m_plan[static_cast<size_t>(m_planOfEntry[index])];
        const CentralRecord* record = recordOf(index, e);
        std::string name = record ? entryPathOf(*record) : std::string();
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name != p.name)
            return damaged(r.get(), p.name);
        if (p.directory) {
            if (!ensureFolder(fs::path(p.name)))
                return false;
            continue;
        }
        if (!ensureFolder(fs::path(p.name).parent_path()) || !extractFile(r.get(), ownAes, p))
            return false;
    }
}

bool TUnzipCtl::Extraction::extractFile(archive* r, WinZipAesArchive& ownAes, PlannedEntry& p) {
    std::string temp = (p.target.parent_path() / ".vaultry-restore-XXXXXX").string();
    FileDescriptor out(::mkstemp(temp.data()));
    if (!out.valid())
        return refuse(CannotWrite, "Cannot write in the folder " + p.target.parent_path().string() +
                                       ": " + osError(errno));
    m_tx.addTemp(temp);
    p.temp = temp;

    const std::string targetText = p.target.string();
    if (!startMajor(p.name) || !goOn(m_ctl.OnUnZipMinorStatus, targetText, 0))
        return false;
    const std::unique_ptr<WinZipAesEntryReader> own = ownAes.open(p.name, p.size);
    if (!copyData(r, own.get(), p, out.get()))
        return false;
    if (p.size == 0 && !goOn(m_ctl.OnUnZipMinorStatus, targetText, 100))
        return false;
    struct timespec times[2] = {{0, UTIME_OMIT}, p.mtime};
    if (!p.mtimeSet)
        times[1].tv_nsec = UTIME_OMIT;
    if (::ftruncate(out.get(), static_cast<off_t>(p.size)) != 0 ||
        ::fchmod(out.get(), p.perm) != 0 || ::futimens(out.get(), times) != 0 || !out.close())
        return refuse(CannotWrite, "Cannot write the file " + targetText + ": " + osError(errno));
    return true;
}

// The entry's data into fd, no more and no less than it declares.
bool TUnzipCtl::Extraction::copyData(archive* r, WinZipAesEntryReader* own, const PlannedEntry& p,
                                     int fd) {
    const std::string targetText = p.target.string();
    unsigned long long itemDone = 0;
    for (;;) {
        la_ssize_t n = own ? own->read(m_buffer.data(), m_buffer.size())
                           : archive_read_data(r, m_buffer.data(), m_buffer.size());
        if (n < 0)
            return readFailed(r, own, p.name);
        if (n == 0)
            break;
        if (static_cast<unsigned long long>(n) > p.size - itemDone)
            return refuse(OversizeEntry, "The entry \"" + p.name + "\" of the archive " + m_zip +
                                             " holds more data than it declares.");
        if (!writeBlock(fd, m_buffer.data(), static_cast<size_t>(n)))
            return refuse(CannotWrite,
                          "Cannot write the file " + targetText + ": " + osError(errno));
        itemDone += static_cast<unsigned long long>(n);
        m_done += static_cast<unsigned long long>(n);
        if (!goOn(m_ctl.OnUnZipMinorStatus, targetText, percentOf(itemDone, p.size)) ||
            !stepMajor(p.name))
            return false;
    }
    if (itemDone != p.size)
        return refuse(ArchiveDamaged, "The archive " + m_zip + " is damaged at " + p.name +
                                          ": it holds less data than it declares.");
    return true;
}

bool TUnzipCtl::Extraction::readFailed(archive* r, const WinZipAesEntryReader* own,
                                       const std::string& entry) {
    // Any complaint counts: a bad authentication code arrives as a mere warning.
    const char* why = own ? own->error().c_str() : archive_error_string(r);
    if (why && std::strstr(why, "assphrase"))
        return refuse(WrongPassword, "The password does not open the archive " + m_zip + ".");
    if (own)
        return refuse(ArchiveDamaged,
                      "The archive " + m_zip + " is damaged at " + entry + ": " + why);
    return damaged(r, entry);
}

// Every entry passed its checks: put the files in place, all or none.
bool TUnzipCtl::Extraction::commit() {
    FileMoves defaultMoves;
    RestoreCommit commit(m_ctl.fileMoves ? *m_ctl.fileMoves : defaultMoves);
    size_t restored = 0;
    for (const PlannedEntry& p : m_plan) {
        if (p.directory)
            continue;
        commit.add(p.temp, p.target.string());
        ++restored;
    }
    std::string failed;
    int err = 0;
    std::vector<std::string> notPutBack;
    if (!commit.run(failed, err, notPutBack)) {
        std::string text = "Cannot put the file " + failed + " in place: " + osError(err);
        if (notPutBack.empty())
            return refuse(CannotWrite, text);
        for (const std::string& n : notPutBack)
            text += "\nCould not put back the earlier " + n + ".";
        return refuse(CannotWrite, text, "The restore stopped before it was complete.");
    }
    for (const PlannedEntry& p : m_plan)
        m_tx.tempMoved(p.temp);
    m_tx.commit();
    // The restore itself is done; earlier copies that could not be removed are named, not
    // left to be found later.
    const std::vector<std::string> left = commit.removeSetAside();
    if (!left.empty()) {
        std::string text = "The files were restored, but these earlier copies could not be "
                           "removed:";
        for (const std::string& n : left)
            text += "\n" + n;
        m_ctl.raiseMessage(m_ctl.OnUnZipMessageCallback, LeftBehind, MbWarning, text);
    }
    m_ctl.raiseMessage(m_ctl.OnUnZipMessageCallback, Summary, MbNone,
                       std::to_string(restored) + " files restored into " + m_root.string() + ".");
    return true;
}
