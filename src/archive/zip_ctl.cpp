#include "archive/action_steps.h"
#include "archive/archive_check.h"
#include "archive/engine_text.h"
#include "archive/entry_name.h"
#include "archive/file_descriptor.h"
#include "archive/pack_survey.h"
#include "archive/wildcard.h"
#include "archive/zip_engine.h"
#include "archive/zip_writer.h"
#include "base/growing_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace vaultry;

namespace {

constexpr size_t BlockSize = 256UL * 1024;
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

// The published archive, if there is one: failed unless it was completed first, however the
// action ends.
class Publication {
public:
    explicit Publication(std::shared_ptr<GrowingFile> file) : m_file(std::move(file)) {}
    ~Publication() { fail(); }
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    void created(const std::string& path) {
        if (m_file)
            m_file->created(path);
    }
    void settle(uint64_t length) {
        if (m_file)
            m_file->settle(static_cast<std::int64_t>(length));
    }
    void complete(uint64_t length) {
        if (m_file)
            m_file->complete(static_cast<std::int64_t>(length));
    }
    // What the archive should come to, before it is packed: the files' own sizes.
    void expect(uint64_t length) {
        if (m_file)
            m_file->expect(static_cast<std::int64_t>(length));
    }
    void renamed(const std::string& path) {
        if (m_file)
            m_file->renamed(path);
    }
    // Does nothing once complete: the check that follows reports its own result.
    void fail() {
        if (m_file)
            m_file->fail();
    }

private:
    std::shared_ptr<GrowingFile> m_file;
};

} // namespace

// One backup, in three steps: collect (what the folder holds, and whether it may be packed),
// pack (every file into an archive under a temporary name) and finish (the archive read
// back, then given its name). A step that fails records why and returns false; report() is
// the one place that tells the user.
class TZipCtl::Packing : private ActionSteps {
public:
    explicit Packing(TZipCtl& ctl)
        : ActionSteps(ctl, ctl.OnZipMajorStatus, ctl.OnZipMessageCallback, NotMade), m_ctl(ctl),
          m_zip(ctl.ZIPFile) {}

    void run() {
        if (!(collect() && pack() && finish())) {
            // The reader stops before the user hears why.
            m_published.fail();
            report();
        }
    }

private:
    bool collect();
    bool pack();
    bool packFile(SourceItem& s);
    bool copyFile(int in, const SourceItem& s);
    bool finish();

    std::string password() const { return m_ctl.EncryptFlag ? m_ctl.EncryptCode : std::string(); }

    // `what` is the entry being written; a file deflated in the background names its own. A
    // write the archive file refused (the disk is full) is no entry's fault and names none.
    bool writeFailed(const std::string& what) {
        const std::string& entry = m_writer->errorEntry().empty() ? what : m_writer->errorEntry();
        const bool named = !entry.empty() && !m_writer->outputFailed();
        return refuse(CannotWriteArchive, "Cannot write the archive " + m_zip +
                                              (named ? " (" + entry + ")" : "") + ": " +
                                              m_writer->error());
    }

    TZipCtl& m_ctl;
    const std::string& m_zip;
    Publication m_published{m_ctl.Growing};
    const std::chrono::steady_clock::time_point m_startedAt = std::chrono::steady_clock::now();
    PackSurvey m_found;
    std::vector<char> m_buffer = std::vector<char>(BlockSize);
    std::string m_tempName;
    std::optional<TempFileGuard> m_guard;
    FileDescriptor m_out;
    std::optional<ZipWriter> m_writer;
};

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
    Packing(*this).run();
}

bool TZipCtl::Packing::collect() {
    std::string why;
    if (!m_ctl.survey(m_found, why))
        return refuse(CannotReadSource, why);
    const std::vector<SourceItem>& items = m_found.items;
    // An archive without entries would replace a good backup with nothing.
    if (std::none_of(items.begin(), items.end(),
                     [](const SourceItem& s) { return !s.directory; })) {
        std::string text = "There is nothing to back up: the folder holds no file to pack.";
        if (m_found.leftOutAnything())
            text += "\nLeft out:\n" + m_found.leftOutText();
        return refuse(NothingToPack, text);
    }
    if (m_found.leftOutAnything())
        m_ctl.raiseMessage(m_ctl.OnZipMessageCallback, LeftOut, MbNone, m_found.leftOutText());
    // A name the restore would refuse stops the backup here, naming the file, rather than
    // making a backup that cannot be restored.
    for (const SourceItem& s : items) {
        if (!isSafeEntryName(s.name, why))
            return refuse(CannotReadSource,
                          "The file " + s.path.string() +
                              " cannot be backed up: the restore would refuse its name (" + why +
                              ").");
    }
    for (const SourceItem& s : items)
        m_total += s.size;
    m_published.expect(m_total);
    return true;
}

bool TZipCtl::Packing::pack() {
    m_tempName = m_zip + ".XXXXXX";
    m_out.reset(::mkstemp(m_tempName.data()));
    if (!m_out.valid())
        return refuse(CannotWriteArchive,
                      "Cannot create the archive " + m_zip + ": " + osError(errno));
    m_guard.emplace(m_tempName);
    ::fchmod(m_out.get(), 0644);
    m_published.created(m_tempName);

    if (m_ctl.EncryptFlag && m_ctl.EncryptCode.empty())
        return refuse(CannotWriteArchive,
                      "No password was given for the encrypted archive " + m_zip + ".");
    m_writer.emplace(m_out.get(), m_ctl.CompressionFactor, password());
    m_writer->setSettledObserver([this](uint64_t length) { m_published.settle(length); });
    for (SourceItem& s : m_found.items) {
        if (s.directory) {
            if (!m_writer->addDirectory(s.name, 0755, ::time(nullptr)))
                return writeFailed(s.name);
            continue;
        }
        if (!packFile(s))
            return false;
    }
    if (!m_writer->close())
        return writeFailed("");
    if (::fsync(m_out.get()) != 0 || !m_out.close())
        return refuse(CannotWriteArchive,
                      "Cannot write the archive " + m_zip + ": " + osError(errno));
    m_published.complete(m_writer->settled());
    return true;
}

bool TZipCtl::Packing::packFile(SourceItem& s) {
    // Never through a link: one put in place since the folder was looked at could lead out
    // of it.
    FileDescriptor in(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    int err = 0;
    if (!in.valid() || ::fstat(in.get(), &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode) || st.st_dev != s.device || st.st_ino != s.inode)
        err = EINVAL;
    if (err != 0)
        return refuse(CannotReadSource,
                      "Cannot read the file " + s.path.string() + ": " + osError(err));
    s.size = static_cast<unsigned long long>(st.st_size);
    if (!m_writer->beginFile(s.name, s.size, st.st_mode, st.st_mtim.tv_sec))
        return writeFailed(s.name);
    if (!startMajor(s.name) || !goOn(m_ctl.OnZipMinorStatus, s.name, 0) || !copyFile(in.get(), s))
        return false;
    if (s.size == 0 && !goOn(m_ctl.OnZipMinorStatus, s.name, 100))
        return false;
    if (!m_writer->finishFile())
        return writeFailed(s.name);
    return true;
}

// The file's bytes into the archive, exactly as many as it had when it was opened.
bool TZipCtl::Packing::copyFile(int in, const SourceItem& s) {
    unsigned long long itemDone = 0;
    while (itemDone < s.size) {
        size_t want =
            static_cast<size_t>(std::min<unsigned long long>(BlockSize, s.size - itemDone));
        ssize_t n = ::read(in, m_buffer.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return refuse(
                CannotReadSource,
                "Cannot read the file " + s.path.string() + ": " +
                    (n < 0 ? osError(errno) : std::string("it became shorter while it was read")));
        if (!m_writer->write(m_buffer.data(), static_cast<size_t>(n)))
            return writeFailed(s.name);
        itemDone += static_cast<unsigned long long>(n);
        m_done += static_cast<unsigned long long>(n);
        if (!goOn(m_ctl.OnZipMinorStatus, s.name, percentOf(itemDone, s.size)) ||
            !stepMajor(s.name))
            return false;
    }
    return true;
}

bool TZipCtl::Packing::finish() {
    // Proven restorable before it takes its name: read back as the restore reads it.
    const auto packedAt = std::chrono::steady_clock::now();
    std::string problem;
    const ArchiveCheck check = checkPackedArchive(
        m_tempName, password(), m_found.items,
        [&](const std::string& name, int percent) {
            return m_ctl.raiseStatus(m_ctl.OnZipMinorStatus, name, percent);
        },
        problem);
    if (check == ArchiveCheck::Stopped)
        return refuse(ActionStopped, std::string());
    if (check == ArchiveCheck::Unsound)
        return refuse(ArchiveUnsound,
                      "The archive " + m_zip + " did not read back as packed: " + problem + ".");
    if (::rename(m_tempName.c_str(), m_zip.c_str()) != 0)
        return refuse(CannotWriteArchive,
                      "Cannot name the archive " + m_zip + ": " + osError(errno));
    m_guard->release();
    m_published.renamed(m_zip);
    // The time each part took, for the packing benchmark.
    const auto checkedAt = std::chrono::steady_clock::now();
    auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
    char times[96];
    std::snprintf(times, sizeof times, "; packed in %.3f s, read back in %.3f s.",
                  seconds(packedAt - m_startedAt), seconds(checkedAt - packedAt));
    m_ctl.raiseMessage(m_ctl.OnZipMessageCallback, Summary, MbNone,
                       std::to_string(m_found.items.size()) + " items archived into " + m_zip +
                           times);
    return true;
}
