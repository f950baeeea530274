#include "archive/archive_handles.h"
#include "archive/wildcard.h"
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
const char* const NotMade = "The archive was not made.";

struct SourceItem {
    fs::path path;
    std::string name; // as stored in the archive, '/'-separated
    bool directory = false;
    unsigned long long size = 0;
};

struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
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
    Utf8LocaleScope utf8;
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

    auto writeFailed = [&](archive* a, const std::string& what) {
        const char* why = archive_error_string(a);
        fail(OnZipMessageCallback, CannotWriteArchive,
             "Cannot write the archive " + ZIPFile + (what.empty() ? "" : " (" + what + ")") +
                 ": " + (why ? why : "unknown error"),
             NotMade);
    };

    if (EncryptFlag && EncryptCode.empty()) {
        fail(OnZipMessageCallback, CannotWriteArchive,
             "No password was given for the encrypted archive " + ZIPFile + ".", NotMade);
        return;
    }
    ArchiveWriter writer(archive_write_new());
    archive* w = writer.get();
    const int level = std::clamp<int>(CompressionFactor, 0, 9);
    std::string options = "zip:hdrcharset=UTF-8";
    options += level == 0
                   ? ",zip:compression=store"
                   : ",zip:compression=deflate,zip:compression-level=" + std::to_string(level);
    if (EncryptFlag)
        options += ",zip:encryption=aes256";
    if (archive_write_set_format_zip(w) != ARCHIVE_OK ||
        archive_write_set_options(w, options.c_str()) != ARCHIVE_OK ||
        (EncryptFlag && archive_write_set_passphrase(w, EncryptCode.c_str()) != ARCHIVE_OK) ||
        archive_write_set_bytes_per_block(w, 64 * 1024) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(w, 1) != ARCHIVE_OK ||
        archive_write_open_fd(w, out.get()) != ARCHIVE_OK) {
        writeFailed(w, "");
        archive_write_fail(w);
        return;
    }

    std::vector<char> buffer(BlockSize);
    unsigned long long done = 0;
    int majorShown = -1;
    auto abandon = [&] {
        archive_write_fail(w);
        if (ErrorCode == 0)
            ErrorCode = ActionStopped; // cancelled
    };
    for (const SourceItem& s : items) {
        std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
        archive_entry_set_pathname_utf8(entry.get(), s.name.c_str());
        FileDescriptor in;
        struct stat st {};
        if (s.directory) {
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
        } else {
            in.reset(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC));
            int err = 0;
            if (!in.valid() || ::fstat(in.get(), &st) != 0)
                err = errno;
            else if (!S_ISREG(st.st_mode))
                err = EINVAL;
            if (err != 0) {
                fail(OnZipMessageCallback, CannotReadSource,
                     "Cannot read the file " + s.path.string() + ": " + osError(err), NotMade);
                return abandon();
            }
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), st.st_mode & 0777);
            archive_entry_set_size(entry.get(), st.st_size);
            archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        }
        if (archive_write_header(w, entry.get()) != ARCHIVE_OK) {
            writeFailed(w, s.name);
            return abandon();
        }
        majorShown = percentOf(done, total);
        if (raiseStatus(OnZipMajorStatus, s.name, majorShown) ||
            raiseStatus(OnZipMinorStatus, s.name, 0))
            return abandon();

        unsigned long long size = s.directory ? 0 : static_cast<unsigned long long>(st.st_size);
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
                return abandon();
            }
            if (archive_write_data(w, buffer.data(), static_cast<size_t>(n)) != n) {
                writeFailed(w, s.name);
                return abandon();
            }
            itemDone += static_cast<unsigned long long>(n);
            done += static_cast<unsigned long long>(n);
            if (raiseStatus(OnZipMinorStatus, s.name, percentOf(itemDone, size)))
                return abandon();
            int major = percentOf(done, total);
            if (major != majorShown) {
                majorShown = major;
                if (raiseStatus(OnZipMajorStatus, s.name, major))
                    return abandon();
            }
        }
        if (size == 0 && raiseStatus(OnZipMinorStatus, s.name, 100))
            return abandon();
        if (archive_write_finish_entry(w) != ARCHIVE_OK) {
            writeFailed(w, s.name);
            return abandon();
        }
    }

    if (archive_write_close(w) != ARCHIVE_OK) {
        writeFailed(w, "");
        return abandon();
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
