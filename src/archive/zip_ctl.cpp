#include "archive/archive_handles.h"
#include "archive/wildcard.h"
#include "archive/zip_engine.h"
#include "archive/zip_writer.h"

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
const char* const NotMade = "The archive was not made.";

struct SourceItem {
    fs::path path;
    std::string name; // as stored in the archive, '/'-separated
    bool directory = false;
    unsigned long long size = 0;
};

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

void TZipCtl::archiveItems() {
    const std::vector<std::string> excludes =
        ExcludeFollowingFlag ? splitPatternList(ExcludeFollowing) : std::vector<std::string>{};
    auto excluded = [&](const std::string& fileName) {
        return std::any_of(excludes.begin(), excludes.end(),
                           [&](const std::string& p) { return wildcardMatch(p, fileName); });
    };
    std::error_code ec;
    const fs::path target(ZIPFile);

    std::vector<SourceItem> items;
    std::set<std::string> names;
    for (const std::string& item : splitItemList(ItemList)) {
        size_t slash = item.rfind('/');
        fs::path folder =
            slash == std::string::npos ? fs::path(".") : fs::path(item.substr(0, slash + 1));
        std::string pattern = slash == std::string::npos ? item : item.substr(slash + 1);
        if (pattern.empty())
            pattern = "*.*";

        auto consider = [&](const fs::directory_entry& de) {
            std::error_code e;
            bool isDir = de.is_directory(e);
            if (!isDir && !de.is_regular_file(e))
                return;
            SourceItem s;
            s.path = de.path();
            s.directory = isDir;
            std::string base = s.path.filename().string();
            s.name =
                NoDirectoryNamesFlag ? base : s.path.lexically_relative(folder).generic_string();
            if (isDir) {
                if (!RecurseFlag || NoDirectoryEntriesFlag || NoDirectoryNamesFlag)
                    return;
                s.name += '/';
            } else {
                if (!wildcardMatch(pattern, base) || excluded(base))
                    return;
                if (fs::equivalent(s.path, target, e))
                    return; // never pack the archive into itself
                s.size = de.file_size(e);
            }
            // With folder names dropped two files may share a name; the first one wins.
            if (names.insert(s.name).second)
                items.push_back(std::move(s));
        };

        if (RecurseFlag) {
            fs::recursive_directory_iterator it(folder, ec), end;
            for (; !ec && it != end; it.increment(ec))
                consider(*it);
        } else {
            fs::directory_iterator it(folder, ec), end;
            for (; !ec && it != end; it.increment(ec))
                consider(*it);
        }
        if (ec) {
            fail(OnZipMessageCallback, CannotReadSource,
                 "Cannot read the folder " + folder.string() + ": " + ec.message(), NotMade);
            return;
        }
    }
    std::sort(items.begin(), items.end(),
              [](const SourceItem& a, const SourceItem& b) { return a.name < b.name; });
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
    for (const SourceItem& s : items) {
        if (s.directory) {
            if (!writer.addDirectory(s.name, 0755, ::time(nullptr))) {
                writeFailed(s.name);
                return;
            }
            continue;
        }
        FileDescriptor in(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        int err = 0;
        if (!in.valid() || ::fstat(in.get(), &st) != 0)
            err = errno;
        else if (!S_ISREG(st.st_mode))
            err = EINVAL;
        if (err != 0) {
            fail(OnZipMessageCallback, CannotReadSource,
                 "Cannot read the file " + s.path.string() + ": " + osError(err), NotMade);
            return;
        }
        const auto size = static_cast<unsigned long long>(st.st_size);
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
    if (::rename(tempName.c_str(), ZIPFile.c_str()) != 0) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "Cannot name the archive " + ZIPFile + ": " + osError(errno), NotMade);
        return;
    }
    guard.release();
    raiseMessage(OnZipMessageCallback, Summary, MbNone,
                 std::to_string(items.size()) + " items archived into " + ZIPFile + ".");
}
