#include "archive/archive_handles.h"
#include "archive/central_directory.h"
#include "archive/entry_name.h"
#include "archive/restore_commit.h"
#include "archive/wildcard.h"
#include "archive/winzip_aes_reader.h"
#include "archive/zip_engine.h"

#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vaultry;

namespace {

constexpr size_t BlockSize = 256 * 1024;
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

int percentOf(unsigned long long part, unsigned long long whole) {
    if (whole == 0)
        return 100;
    return static_cast<int>(part * 100 / whole);
}

std::string osError(int err) {
    return std::strerror(err);
}

bool allZero(const char* p, size_t n) {
    return n > 0 && p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

// Writes all of it, leaving a hole for blocks of zeros (the size is fixed by ftruncate).
bool writeBlock(int fd, const char* p, size_t n) {
    if (allZero(p, n))
        return ::lseek(fd, static_cast<off_t>(n), SEEK_CUR) >= 0;
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

void TUnzipCtl::setAction(short action) {
    beginAction(action);
    if (action == ActionExtract)
        extractItems();
}

void TUnzipCtl::extractItems() {
    Utf8LocaleScope utf8;
    const TZipMessageEvent& msg = OnUnZipMessageCallback;

    {
        FileDescriptor probe(::open(ZipFile.c_str(), O_RDONLY | O_CLOEXEC));
        if (!probe.valid()) {
            fail(msg, ArchiveUnreadable,
                 "Cannot open the archive " + ZipFile + ": " + osError(errno), NothingChanged);
            return;
        }
    }
    auto openReader = [&]() -> ArchiveReader {
        ArchiveReader r(archive_read_new());
        // Only the central directory's view of the archive: sizes are known in advance and a
        // truncated file is refused instead of being read as far as it goes.
        archive_read_support_format_zip_seekable(r.get());
        if (DecryptFlag && !DecryptCode.empty())
            archive_read_add_passphrase(r.get(), DecryptCode.c_str());
        if (archive_read_open_filename(r.get(), ZipFile.c_str(), 64 * 1024) != ARCHIVE_OK)
            return nullptr;
        return r;
    };
    auto damaged = [&](archive* a, const std::string& entry) {
        const char* why = a ? archive_error_string(a) : nullptr;
        fail(msg, ArchiveDamaged,
             "The archive " + ZipFile + " is damaged" +
                 (entry.empty() ? std::string() : " at " + entry) + ": " +
                 (why ? why : "not a readable zip archive"),
             NothingChanged);
    };

    // Names come from the central directory as stored, byte for byte: a general-purpose
    // reader would convert their character set, compose decomposed Unicode, and take every
    // backslash for a separator, which only archives made on Windows mean.
    CentralDirectory directory;
    {
        std::string why;
        if (!directory.load(ZipFile, why)) {
            fail(msg, ArchiveDamaged, "The archive " + ZipFile + " is damaged: " + why,
                 NothingChanged);
            return;
        }
    }
    // The record of the index-th header read, when both agree on the entry.
    auto recordOf = [&](size_t index, archive_entry* e) -> const CentralRecord* {
        const CentralRecord* record = directory.inReadOrder(index);
        if (!record ||
            !readerAgrees(*record, archive_entry_pathname(e),
                          archive_entry_size_is_set(e) && archive_entry_filetype(e) == AE_IFREG,
                          static_cast<uint64_t>(archive_entry_size(e))))
            return nullptr;
        return record;
    };

    // First pass: the archive's table of contents. Every entry is judged before anything is
    // written, so one bad entry refuses the whole archive.
    std::vector<PlannedEntry> plan;
    std::vector<int> planOfEntry; // per entry in archive order: index into plan, or -1
    {
        ArchiveReader r = openReader();
        if (!r) {
            damaged(nullptr, "");
            return;
        }
        archive_entry* e = nullptr;
        std::vector<NamedEntry> named;
        for (;;) {
            int rc = archive_read_next_header(r.get(), &e);
            if (rc == ARCHIVE_EOF)
                break;
            const CentralRecord* record =
                rc == ARCHIVE_OK ? recordOf(planOfEntry.size(), e) : nullptr;
            if (!record) {
                damaged(r.get(), "");
                return;
            }
            std::string name = entryPathOf(*record);
            std::string why;
            if (!isSafeEntryName(name, why)) {
                fail(msg, UnsafeEntry,
                     "The archive " + ZipFile + " holds the entry \"" + name +
                         "\" that would be written outside the destination (" + why + ").",
                     NothingChanged);
                return;
            }
            const mode_t type = archive_entry_filetype(e);
            if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) ||
                archive_entry_symlink(e)) {
                fail(msg, UnsafeEntry,
                     "The archive " + ZipFile + " holds the entry \"" + name +
                         "\" that is a link or a special file.",
                     NothingChanged);
                return;
            }
            PlannedEntry p;
            p.directory = type == AE_IFDIR;
            if (!name.empty() && name.back() == '/')
                name.pop_back();
            p.name = name;
            named.push_back({name, p.directory});
            const bool nested = name.find('/') != std::string::npos;
            const std::string base = fs::path(name).filename().string();
            bool wanted = p.directory ? RecurseFlag
                                      : (RecurseFlag || !nested) && wildcardMatch(Filespec, base);
            if (!p.directory) {
                if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) {
                    fail(msg, OversizeEntry,
                         "The archive " + ZipFile + " does not declare the size of \"" + name +
                             "\".",
                         NothingChanged);
                    return;
                }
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
            planOfEntry.push_back(wanted ? static_cast<int>(plan.size()) : -1);
            if (wanted)
                plan.push_back(std::move(p));
        }
        if (planOfEntry.size() != directory.size()) {
            damaged(r.get(), "");
            return;
        }
        // Two entries for one file would leave only one of them, and the restore would still
        // report success; a name that is both file and folder can never be put in place.
        std::string clash, why;
        if (!entriesFitTogether(named, clash, why)) {
            fail(msg, UnsafeEntry,
                 "The archive " + ZipFile + " holds the entry \"" + clash +
                     "\" that cannot be restored: " + why + ".",
                 NothingChanged);
            return;
        }
    }

    const fs::path root = Destination.empty() ? fs::path(".") : fs::path(Destination);
    unsigned long long total = 0;
    for (PlannedEntry& p : plan) {
        p.target = root / p.name;
        if (!p.directory)
            total += p.size;
    }
    // A file that would land on an existing folder can never be put in place; find out
    // before writing anything.
    for (const PlannedEntry& p : plan) {
        std::error_code ec;
        if (!p.directory && fs::is_directory(fs::symlink_status(p.target, ec))) {
            fail(msg, CannotWrite,
                 "Cannot restore the file " + p.target.string() + ": a folder has that name.",
                 NothingChanged);
            return;
        }
    }

    RestoreTransaction tx;
    // Makes a folder and those above it below the destination; refuses to pass through
    // anything that is not a real folder (a link would lead outside the destination).
    auto ensureFolder = [&](const fs::path& relative) -> bool {
        fs::path at = root;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) {
            std::error_code ec;
            fs::path missing = at;
            std::vector<fs::path> made;
            while (!missing.empty() && ::stat(missing.c_str(), &st) != 0) {
                made.push_back(missing);
                missing = missing.parent_path();
            }
            for (auto it = made.rbegin(); it != made.rend(); ++it) {
                if (::mkdir(it->c_str(), 0755) != 0) {
                    fail(msg, CannotWrite,
                         "Cannot create the folder " + it->string() + ": " + osError(errno),
                         NothingChanged);
                    return false;
                }
                tx.addDir(it->string());
            }
        } else if (!S_ISDIR(st.st_mode)) {
            fail(msg, CannotWrite, "The destination " + at.string() + " is not a folder.",
                 NothingChanged);
            return false;
        }
        for (const fs::path& part : relative) {
            at /= part;
            if (::lstat(at.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode))
                    continue;
                fail(msg, CannotWrite,
                     "Cannot restore into " + at.string() + ": it is not a folder.",
                     NothingChanged);
                return false;
            }
            if (::mkdir(at.c_str(), 0755) != 0) {
                fail(msg, CannotWrite,
                     "Cannot create the folder " + at.string() + ": " + osError(errno),
                     NothingChanged);
                return false;
            }
            tx.addDir(at.string());
        }
        return true;
    };

    // Second pass: every selected entry decrypted, checked and written under a temporary name.
    {
        ArchiveReader r = openReader();
        if (!r) {
            damaged(nullptr, "");
            return;
        }
        // WinZip-AES entries are decrypted by our own reader where it can vouch for the entry;
        // libarchive's redoes the AES key schedule every 16 bytes. It reads the rest.
        WinZipAesArchive ownAes(ZipFile, DecryptFlag ? DecryptCode : std::string());
        std::vector<char> buffer(BlockSize);
        unsigned long long done = 0;
        int majorShown = -1;
        archive_entry* e = nullptr;
        for (size_t index = 0;; ++index) {
            int rc = archive_read_next_header(r.get(), &e);
            if (rc == ARCHIVE_EOF && index == planOfEntry.size())
                break;
            if (rc != ARCHIVE_OK || index >= planOfEntry.size()) {
                damaged(r.get(), "");
                return;
            }
            if (planOfEntry[index] < 0)
                continue;
            PlannedEntry& p = plan[static_cast<size_t>(planOfEntry[index])];
            const CentralRecord* record = recordOf(index, e);
            std::string name = record ? entryPathOf(*record) : std::string();
            if (!name.empty() && name.back() == '/')
                name.pop_back();
            if (name != p.name) {
                damaged(r.get(), p.name);
                return;
            }
            if (p.directory) {
                if (!ensureFolder(fs::path(p.name)))
                    return;
                continue;
            }
            if (!ensureFolder(fs::path(p.name).parent_path()))
                return;

            std::string temp = (p.target.parent_path() / ".vaultry-restore-XXXXXX").string();
            FileDescriptor out(::mkstemp(temp.data()));
            if (!out.valid()) {
                fail(msg, CannotWrite,
                     "Cannot write in the folder " + p.target.parent_path().string() + ": " +
                         osError(errno),
                     NothingChanged);
                return;
            }
            tx.addTemp(temp);
            p.temp = temp;

            const std::string targetText = p.target.string();
            majorShown = percentOf(done, total);
            if (raiseStatus(OnUnZipMajorStatus, p.name, majorShown) ||
                raiseStatus(OnUnZipMinorStatus, targetText, 0)) {
                ErrorCode = ActionStopped;
                return;
            }
            unsigned long long itemDone = 0;
            const std::unique_ptr<WinZipAesEntryReader> own = ownAes.open(p.name, p.size);
            for (;;) {
                la_ssize_t n = own ? own->read(buffer.data(), buffer.size())
                                   : archive_read_data(r.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    // Any complaint counts: a bad authentication code arrives as a mere warning.
                    const char* why = own ? own->error().c_str() : archive_error_string(r.get());
                    if (why && std::strstr(why, "assphrase")) {
                        fail(msg, WrongPassword,
                             "The password does not open the archive " + ZipFile + ".",
                             NothingChanged);
                    } else if (own) {
                        fail(msg, ArchiveDamaged,
                             "The archive " + ZipFile + " is damaged at " + p.name + ": " + why,
                             NothingChanged);
                    } else {
                        damaged(r.get(), p.name);
                    }
                    return;
                }
                if (n == 0)
                    break;
                if (static_cast<unsigned long long>(n) > p.size - itemDone) {
                    fail(msg, OversizeEntry,
                         "The entry \"" + p.name + "\" of the archive " + ZipFile +
                             " holds more data than it declares.",
                         NothingChanged);
                    return;
                }
                if (!writeBlock(out.get(), buffer.data(), static_cast<size_t>(n))) {
                    fail(msg, CannotWrite,
                         "Cannot write the file " + targetText + ": " + osError(errno),
                         NothingChanged);
                    return;
                }
                itemDone += static_cast<unsigned long long>(n);
                done += static_cast<unsigned long long>(n);
                if (raiseStatus(OnUnZipMinorStatus, targetText, percentOf(itemDone, p.size))) {
                    ErrorCode = ActionStopped;
                    return;
                }
                int major = percentOf(done, total);
                if (major != majorShown) {
                    majorShown = major;
                    if (raiseStatus(OnUnZipMajorStatus, p.name, major)) {
                        ErrorCode = ActionStopped;
                        return;
                    }
                }
            }
            if (itemDone != p.size) {
                fail(msg, ArchiveDamaged,
                     "The archive " + ZipFile + " is damaged at " + p.name +
                         ": it holds less data than it declares.",
                     NothingChanged);
                return;
            }
            if (p.size == 0 && raiseStatus(OnUnZipMinorStatus, targetText, 100)) {
                ErrorCode = ActionStopped;
                return;
            }
            struct timespec times[2] = {{0, UTIME_OMIT}, p.mtime};
            if (!p.mtimeSet)
                times[1].tv_nsec = UTIME_OMIT;
            if (::ftruncate(out.get(), static_cast<off_t>(p.size)) != 0 ||
                ::fchmod(out.get(), p.perm) != 0 || ::futimens(out.get(), times) != 0 ||
                !out.close()) {
                fail(msg, CannotWrite,
                     "Cannot write the file " + targetText + ": " + osError(errno), NothingChanged);
                return;
            }
        }
    }

    // Every entry passed its checks: put the files in place, all or none.
    FileMoves defaultMoves;
    RestoreCommit commit(fileMoves ? *fileMoves : defaultMoves);
    size_t restored = 0;
    for (const PlannedEntry& p : plan) {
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
        if (notPutBack.empty()) {
            fail(msg, CannotWrite, text, NothingChanged);
        } else {
            for (const std::string& n : notPutBack)
                text += "\nCould not put back the earlier " + n + ".";
            fail(msg, CannotWrite, text, "The restore stopped before it was complete.");
        }
        return;
    }
    for (const PlannedEntry& p : plan)
        tx.tempMoved(p.temp);
    tx.commit();
    // The restore itself is done; earlier copies that could not be removed are named, not
    // left to be found later.
    const std::vector<std::string> left = commit.removeSetAside();
    if (!left.empty()) {
        std::string text = "The files were restored, but these earlier copies could not be "
                           "removed:";
        for (const std::string& n : left)
            text += "\n" + n;
        raiseMessage(msg, LeftBehind, MbWarning, text);
    }
    raiseMessage(msg, Summary, MbNone,
                 std::to_string(restored) + " files restored into " + root.string() + ".");
}
