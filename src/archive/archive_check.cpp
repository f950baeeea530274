#include "archive/archive_check.h"

#include "archive/archive_handles.h"
#include "archive/central_directory.h"
#include "archive/engine_text.h"
#include "archive/entry_name.h"
#include "archive/winzip_aes_reader.h"

#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace vaultry {

namespace {

// Larger reads than the restore's: the archive was just written and is in the page cache,
// and fewer, larger calls through the reader save about a tenth of the check's time.
constexpr size_t BlockSize = 1024UL * 1024;
constexpr size_t MaxThreads = 4;
// What the readers on all threads may hold at once for entries inflated in one piece: the
// restore's reader holds an entry's compressed and inflated bytes (up to 24 MiB), and one
// such entry per thread would take the check past the memory a backup may use.
constexpr uint64_t WholeInflateAllowance = 32ull << 20;

} // namespace

namespace {

// What the workers share: how far they got, and the first fault any of them found.
struct CheckState {
    InflateAllowance allowance{WholeInflateAllowance};
    std::atomic<unsigned long long> done{0};
    std::atomic<size_t> current{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    size_t faultIndex = SIZE_MAX;
    std::string fault;

    void report(size_t index, const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (index < faultIndex) {
            faultIndex = index;
            fault = why;
        }
        stop = true;
    }
};

// Reads the data of every entry whose index is `first` modulo `step`, through its own reader:
// each entry decrypts, passes its CRC and authentication code, and holds its declared size.
// WinZip-AES entries are read as the restore reads them, by our own reader where it takes
// them (libarchive's redoes the AES key schedule every 16 bytes), the rest by libarchive.
void readEntries(const std::string& zipFile, const std::string& password,
                 const std::vector<SourceItem>& packed, size_t first, size_t step,
                 CheckState& state) {
    Utf8LocaleScope utf8;
    ArchiveReader r(archive_read_new());
    archive_read_support_format_zip_seekable(r.get());
    if (!password.empty())
        archive_read_add_passphrase(r.get(), password.c_str());
    if (archive_read_open_filename(r.get(), zipFile.c_str(), BlockSize) != ARCHIVE_OK) {
        state.report(first, "it cannot be opened");
        return;
    }
    WinZipAesArchive own(zipFile, password, &state.allowance);
    std::vector<char> buffer(BlockSize);
    archive_entry* e = nullptr;
    for (size_t index = 0; index < packed.size() && !state.stop; ++index) {
        if (archive_read_next_header(r.get(), &e) != ARCHIVE_OK) {
            state.report(index, "an entry header cannot be read");
            return;
        }
        const SourceItem& source = packed[index];
        if (index % step != first || source.directory)
            continue; // the next header call skips its data
        state.current = index;
        // The entry's name was found equal to the file's before any byte is read.
        const std::unique_ptr<WinZipAesEntryReader> reader = own.open(source.name, source.size);
        unsigned long long itemDone = 0;
        for (;;) {
            const la_ssize_t n = reader ? reader->read(buffer.data(), buffer.size())
                                        : archive_read_data(r.get(), buffer.data(), buffer.size());
            if (n < 0) {
                // A bad authentication code comes as a mere warning: every complaint counts.
                const char* err = reader ? reader->error().c_str() : archive_error_string(r.get());
                state.report(index, "the entry for " + source.path.string() +
                                        " does not read back (" + (err ? err : "unknown") + ")");
                return;
            }
            if (n == 0 || state.stop)
                break;
            itemDone += static_cast<unsigned long long>(n);
            state.done += static_cast<unsigned long long>(n);
            if (itemDone > source.size) {
                state.report(index, "the entry for " + source.path.string() + " holds more data");
                return;
            }
        }
        if (!state.stop && itemDone != source.size) {
            state.report(index, "the entry for " + source.path.string() + " holds less data");
            return;
        }
    }
}

} // namespace

namespace {

// One header against the file it was packed from, as the restore judges it. False, with the
// reason in `problem`, when they differ.
bool entryMatches(archive_entry* e, const CentralRecord* record, const SourceItem& source,
                  std::vector<NamedEntry>& named, std::string& problem) {
    std::string fault;
    if (!record ||
        !readerAgrees(*record, archive_entry_pathname(e),
                      archive_entry_size_is_set(e) && archive_entry_filetype(e) == AE_IFREG,
                      static_cast<uint64_t>(archive_entry_size(e)))) {
        problem = "the entry for " + source.path.string() + " is missing from its directory";
        return false;
    }
    std::string name = entryPathOf(*record);
    std::string why;
    if (name != source.name)
        fault = "the file " + source.path.string() + " would be restored as \"" + name + "\"";
    else if (!isSafeEntryName(name, why))
        fault = "the restore refuses the name of " + source.path.string() + " (" + why + ")";
    else if (archive_entry_filetype(e) != (source.directory ? AE_IFDIR : AE_IFREG) ||
             archive_entry_symlink(e) || archive_entry_hardlink(e))
        fault = "the entry for " + source.path.string() + " is of another kind";
    if (!fault.empty()) {
        problem = fault;
        return false;
    }
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    named.push_back({name, source.directory});
    // The name must lead back to the file it came from, not merely to one of that name.
    const fs::path back = source.path.parent_path() / fs::path(name).filename();
    struct stat st {};
    if (::lstat(back.c_str(), &st) != 0 || st.st_dev != source.device || st.st_ino != source.inode)
        fault = "the entry \"" + name + "\" does not lead back to " + source.path.string();
    else if (!source.directory &&
             (!archive_entry_size_is_set(e) ||
              static_cast<unsigned long long>(archive_entry_size(e)) != source.size))
        fault = "the entry for " + source.path.string() + " has another size";
    if (fault.empty())
        return true;
    problem = fault;
    return false;
}

// The table of contents, as the restore judges it: names, kinds, sizes, order.
bool contentsMatch(const std::string& zipFile, const std::string& password,
                   const CentralDirectory& directory, const std::vector<SourceItem>& packed,
                   std::string& problem) {
    ArchiveReader r(archive_read_new());
    archive_read_support_format_zip_seekable(r.get());
    if (!password.empty())
        archive_read_add_passphrase(r.get(), password.c_str());
    if (archive_read_open_filename(r.get(), zipFile.c_str(), 64UL * 1024) != ARCHIVE_OK) {
        problem = std::string("it cannot be opened (") + archive_error_string(r.get()) + ")";
        return false;
    }
    std::vector<NamedEntry> named;
    archive_entry* e = nullptr;
    for (size_t index = 0;; ++index) {
        const int rc = archive_read_next_header(r.get(), &e);
        if (rc == ARCHIVE_EOF) {
            if (index == packed.size())
                break;
            problem = "it holds " + std::to_string(index) + " entries for " +
                      std::to_string(packed.size()) + " packed files";
            return false;
        }
        if (rc != ARCHIVE_OK) {
            const char* err = archive_error_string(r.get());
            problem =
                std::string("an entry header cannot be read (") + (err ? err : "unknown") + ")";
            return false;
        }
        if (index >= packed.size()) {
            problem = "it holds more entries than files were packed";
            return false;
        }
        if (!entryMatches(e, directory.inReadOrder(index), packed[index], named, problem))
            return false;
    }
    std::string clash, why;
    if (!entriesFitTogether(named, clash, why)) {
        problem = "the restore would refuse \"" + clash + "\": " + why;
        return false;
    }
    return true;
}

// Every byte, on a few threads with a reader each: decryption, authentication and inflating
// dominate, and they are independent from entry to entry. Events stay on this thread.
ArchiveCheck readEveryByte(const std::string& zipFile, const std::string& password,
                           const std::vector<SourceItem>& packed,
                           const std::function<bool(const std::string&, int)>& progress,
                           std::string& problem) {
    unsigned long long total = 0;
    for (const SourceItem& s : packed)
        total += s.size;
    if (packed.empty())
        return ArchiveCheck::Sound;
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1,
                                              std::min<size_t>(MaxThreads, packed.size()));
    CheckState state;
    std::vector<std::thread> workers;
    std::atomic<size_t> running{threads};
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            readEntries(zipFile, password, packed, t, threads, state);
            --running;
        });
    // Progress at least once, however quick the reading: Cancel is seen at the next event.
    bool stopped = false;
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!stopped && progress &&
            progress(packed[state.current].name, percentOf(state.done, total))) {
            stopped = true;
            state.stop = true;
        }
    } while (running > 0);
    for (std::thread& w : workers)
        w.join();
    if (stopped)
        return ArchiveCheck::Stopped;
    if (!state.fault.empty()) {
        problem = state.fault;
        return ArchiveCheck::Unsound;
    }
    return ArchiveCheck::Sound;
}

} // namespace

ArchiveCheck checkPackedArchive(const std::string& zipFile, const std::string& password,
                                const std::vector<SourceItem>& packed,
                                const std::function<bool(const std::string&, int)>& progress,
                                std::string& problem) {
    Utf8LocaleScope utf8;
    CentralDirectory directory;
    std::string why;
    if (!directory.load(zipFile, why)) {
        problem = "its directory cannot be read (" + why + ")";
        return ArchiveCheck::Unsound;
    }
    if (directory.size() != packed.size()) {
        problem = "it lists " + std::to_string(directory.size()) + " entries for " +
                  std::to_string(packed.size()) + " packed files";
        return ArchiveCheck::Unsound;
    }
    if (!contentsMatch(zipFile, password, directory, packed, problem))
        return ArchiveCheck::Unsound;
    return readEveryByte(zipFile, password, packed, progress, problem);
}

} // namespace vaultry
