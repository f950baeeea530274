#include "archive/archive_check.h"
#include "archive/archive_handles.h"
#include "archive/entry_name.h"
#include "archive/pack_survey.h"
#include "archive/wildcard.h"
#include "archive/zip_engine.h"
#include "archive/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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
const char* const NotMade = "The archive was not made.";

// Removes the half-written archive unless the action got as far as renaming it.
class TempFileGuard {
public:
    explicit TempFileGuard(std::string path) : m_path(std::move(path)) {}
    ~TempFileGuard() {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void release() { m_path.clear(); }

private:
    std::string m_path;
};

int percentOf(unsigned long long part, unsigned long long whole) {
    if (whole == 0)
        return 100;
    return static_cast<int>(part * 100 / whole);
}

std::string osError(int err) {
    return std::strerror(err);
}

} // namespace

void TZipCtl::setAction(short action) {
    beginAction(action);
    if (action == ActionArchive)
        archiveItems();
}

bool TZipCtl::survey(PackSurvey& found, std::string& why) const {
    SurveyRules rules;
    rules.itemList = ItemList;
    if (ExcludeFollowingFlag)
        rules.excludes = splitPatternList(ExcludeFollowing);
    rules.recurse = RecurseFlag;
    rules.directoryEntries = !NoDirectoryEntriesFlag;
    rules.directoryNames = !NoDirectoryNamesFlag;
    rules.target = ZIPFile;
    return surveyFolder(rules, found, why);
}

void TZipCtl::archiveItems() {
    const auto startedAt = std::chrono::steady_clock::now();
    PackSurvey found;
    std::string why;
    if (!survey(found, why)) {
        fail(OnZipMessageCallback, CannotReadSource, why, NotMade);
        return;
    }
    std::vector<SourceItem>& items = found.items;
    // An archive without entries would replace a good backup with nothing.
    if (std::none_of(items.begin(), items.end(),
                     [](const SourceItem& s) { return !s.directory; })) {
        std::string text = "There is nothing to back up: the folder holds no file to pack.";
        if (found.leftOutAnything())
            text += "\nLeft out:\n" + found.leftOutText();
        fail(OnZipMessageCallback, NothingToPack, text, NotMade);
        return;
    }
    if (found.leftOutAnything())
        raiseMessage(OnZipMessageCallback, LeftOut, MbNone, found.leftOutText());
    // A name the restore would refuse stops the backup here, naming the file, rather than
    // making a backup that cannot be restored.
    for (const SourceItem& s : items) {
        if (!isSafeEntryName(s.name, why)) {
            fail(OnZipMessageCallback, CannotReadSource,
                 "The file " + s.path.string() +
                     " cannot be backed up: the restore would refuse its name (" + why + ").",
                 NotMade);
            return;
        }
    }
    unsigned long long total = 0;
    for (const SourceItem& s : items)
        total += s.size;

    std::string tempName = ZIPFile + ".XXXXXX";
    FileDescriptor out(::mkstemp(tempName.data()));
    if (!out.valid()) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "Cannot create the archive " + ZIPFile + ": " + osError(errno), NotMade);
        return;
    }
    TempFileGuard guard(tempName);
    ::fchmod(out.get(), 0644);

    if (EncryptFlag && EncryptCode.empty()) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "No password was given for the encrypted archive " + ZIPFile + ".", NotMade);
        return;
    }
    ZipWriter writer(out.get(), CompressionFactor, EncryptFlag ? EncryptCode : std::string());
    auto writeFailed = [&](const std::string& what) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "Cannot write the archive " + ZIPFile + (what.empty() ? "" : " (" + what + ")") +
                 ": " + writer.error(),
             NotMade);
    };

    std::vector<char> buffer(BlockSize);
    unsigned long long done = 0;
    int majorShown = -1;
    auto cancelled = [&] { ErrorCode = ActionStopped; };
    for (SourceItem& s : items) {
        if (s.directory) {
            if (!writer.addDirectory(s.name, 0755, ::time(nullptr))) {
                writeFailed(s.name);
                return;
            }
            continue;
        }
        // Never through a link: one put in place since the folder was looked at could lead out
        // of it.
        FileDescriptor in(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat st {};
        int err = 0;
        if (!in.valid() || ::fstat(in.get(), &st) != 0)
            err = errno;
        else if (!S_ISREG(st.st_mode) || st.st_dev != s.device || st.st_ino != s.inode)
            err = EINVAL;
        if (err != 0) {
            fail(OnZipMessageCallback, CannotReadSource,
                 "Cannot read the file " + s.path.string() + ": " + osError(err), NotMade);
            return;
        }
        const auto size = static_cast<unsigned long long>(st.st_size);
        s.size = size;
        if (!writer.beginFile(s.name, size, st.st_mode, st.st_mtim.tv_sec)) {
            writeFailed(s.name);
            return;
        }
        majorShown = percentOf(done, total);
        if (raiseStatus(OnZipMajorStatus, s.name, majorShown) ||
            raiseStatus(OnZipMinorStatus, s.name, 0))
            return cancelled();

        unsigned long long itemDone = 0;
        while (itemDone < size) {
            size_t want =
                static_cast<size_t>(std::min<unsigned long long>(BlockSize, size - itemDone));
            ssize_t n = ::read(in.get(), buffer.data(), want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fail(OnZipMessageCallback, CannotReadSource,
                     "Cannot read the file " + s.path.string() + ": " +
                         (n < 0 ? osError(errno)
                                : std::string("it became shorter while it was read")),
                     NotMade);
                return;
            }
            if (!writer.write(buffer.data(), static_cast<size_t>(n))) {
                writeFailed(s.name);
                return;
            }
            itemDone += static_cast<unsigned long long>(n);
            done += static_cast<unsigned long long>(n);
            if (raiseStatus(OnZipMinorStatus, s.name, percentOf(itemDone, size)))
                return cancelled();
            int major = percentOf(done, total);
            if (major != majorShown) {
                majorShown = major;
                if (raiseStatus(OnZipMajorStatus, s.name, major))
                    return cancelled();
            }
        }
        if (size == 0 && raiseStatus(OnZipMinorStatus, s.name, 100))
            return cancelled();
        if (!writer.finishFile()) {
            writeFailed(s.name);
            return;
        }
    }

    if (!writer.close()) {
        writeFailed("");
        return;
    }
    if (::fsync(out.get()) != 0 || !out.close()) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "Cannot write the archive " + ZIPFile + ": " + osError(errno), NotMade);
        return;
    }
    // Proven restorable before it takes its name: read back as the restore reads it.
    const auto packedAt = std::chrono::steady_clock::now();
    std::string problem;
    const ArchiveCheck check = checkPackedArchive(
        tempName, EncryptFlag ? EncryptCode : std::string(), items,
        [&](const std::string& name, int percent) {
            return raiseStatus(OnZipMinorStatus, name, percent);
        },
        problem);
    if (check == ArchiveCheck::Stopped)
        return cancelled();
    if (check == ArchiveCheck::Unsound) {
        fail(OnZipMessageCallback, ArchiveUnsound,
             "The archive " + ZIPFile + " did not read back as packed: " + problem + ".", NotMade);
        return;
    }
    if (::rename(tempName.c_str(), ZIPFile.c_str()) != 0) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "Cannot name the archive " + ZIPFile + ": " + osError(errno), NotMade);
        return;
    }
    guard.release();
    // The time each part took, for the packing benchmark.
    const auto checkedAt = std::chrono::steady_clock::now();
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    char times[96];
    std::snprintf(times, sizeof times, "; packed in %.3f s, read back in %.3f s.",
                  seconds(packedAt - startedAt), seconds(checkedAt - packedAt));
    raiseMessage(OnZipMessageCallback, Summary, MbNone,
                 std::to_string(items.size()) + " items archived into " + ZIPFile + times);
}
