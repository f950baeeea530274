// Going on after a transfer broke: the steps of one attempt as this client takes them, and what
// becomes of a backup's upload and of a download that broke.
#include "app/app_state.h"
#include "base/termination.h"
#include "base/wait.h"
#include "storage/storage_client.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

using transfer_retry::TBreakFacts;
using transfer_retry::TRetryEnd;
using transfer_retry::TSendStart;

namespace {

// What is read back below the offset before going on from it: the end of what the server
// holds may be bytes that never came from this archive.
constexpr std::int64_t kTailBytes = 64LL * 1024;

// The screens' progress shows the transfer, not the requests that find where it goes on.
class TProgressMuted {
public:
    explicit TProgressMuted(vaultry::TFtpClient& client)
        : m_client(client), m_saved(std::exchange(client.OnProgress, nullptr)) {}
    ~TProgressMuted() { m_client.OnProgress = std::move(m_saved); }
    TProgressMuted(const TProgressMuted&) = delete;
    TProgressMuted& operator=(const TProgressMuted&) = delete;

private:
    vaultry::TFtpClient& m_client;
    decltype(vaultry::TFtpClient::OnProgress) m_saved;
};

std::vector<char> readRange(const std::string& path, std::int64_t from, std::int64_t count) {
    std::vector<char> bytes(static_cast<std::size_t>(count));
    std::ifstream in(path, std::ios::binary);
    in.seekg(from);
    in.read(bytes.data(), count);
    if (in.gcount() != count)
        bytes.clear();
    return bytes;
}

} // namespace

bool TVaultry::uploadGoesOn() {
    // A send from an offset that the server refused before any byte went: another way in.
    const bool refusedResume = m_uploadRetry.offset() > 0 && RestRefused();
    TRetryEnd end = TRetryEnd::Failed;
    if (refusedResume) {
        end = m_uploadRetry.refused();
    } else {
        const auto kind = transfer_retry::classify(lastBreak());
        if (kind == transfer_retry::TBreakKind::GaveUp)
            end = TRetryEnd::GaveUp;
        else if (kind == transfer_retry::TBreakKind::Transient)
            end = m_uploadRetry.resume();
    }
    switch (end) {
    case TRetryEnd::Sending:
        return true;
    case TRetryEnd::Whole:
        m_upload.Sent = true;
        m_upload.Failure.clear();
        if (OnUploadDone)
            OnUploadDone(*this);
        return true;
    case TRetryEnd::GaveUp:
        m_upload.GaveUp = true;
        break;
    case TRetryEnd::Failed:
    case TRetryEnd::Exhausted:
        break;
    }
    m_upload.Failure = m_breakText.empty() ? ErrorMessage() : m_breakText;
    return false;
}

bool TVaultry::uploadCameShort() {
    if (RetryCount <= 0)
        return false;
    const TProgressMuted muted(*this);
    const auto quiet = m_report.quiet();
    HostFileName = m_upload.Temp;
    const std::int64_t total = totalSize();
    if (!Size() || FileSize() >= total)
        return false;
    m_breakText = "The server holds " + std::to_string(FileSize()) + " of the " +
                  std::to_string(total) + " bytes sent.";
    return true;
}

void TVaultry::retryStatus(const std::string& text) {
    if (OnRetryWait)
        OnRetryWait(*this, text);
}

bool TVaultry::pause(long long ms) {
    if (m_stopped)
        return false;
    const vaultry::WaitEnd end = vaultry::waitUntil([this] { return m_stopped; }, ms);
    return end == vaultry::WaitEnd::DeadlinePassed;
}

bool TVaultry::reconnect() {
    const TProgressMuted muted(*this);
    const auto quiet = m_report.quiet();
    m_breakText.clear();
    // What is left of the broken session is dropped, even when its control connection seems to
    // live: a server may still owe a reply of the broken transfer (over TLS, vsftpd does), which
    // would be taken for the answer to the next command. A new session gets the same settings.
    if (Connected() || !connectIdle())
        Abort();
    takeSessionSettings();
    if (!EnsureConnected())
        return false;
    Binary = m_downloading ? BinaryFlag : true;
    return TypeSet();
}

TBreakFacts TVaultry::lastBreak() {
    TBreakFacts facts;
    facts.text = m_breakText.empty() ? ErrorMessage() : m_breakText;
    facts.controlLost = !Connected();
    facts.tlsFailed = TlsFailed();
    facts.localFailure = LocalFailure();
    facts.gaveUp = m_stopped || GaveUp() || AbortRequested() || App().Terminating() ||
                   vaultry::applicationTerminating();
    return facts;
}

std::optional<std::int64_t> TVaultry::heldSize() {
    if (m_downloading)
        return static_cast<std::int64_t>(LocalFileSize(LocalFileName).value_or(0));
    const TProgressMuted muted(*this);
    const auto quiet = m_report.quiet();
    HostFileName = m_upload.Temp;
    if (Size())
        return FileSize();
    // No such file: a server may drop what a broken upload left (pure-ftpd).
    if (Connected() && ErrorMessage().rfind("550", 0) == 0)
        return -1;
    return std::nullopt;
}

std::optional<bool> TVaultry::tailMatches(std::int64_t end) {
    const TProgressMuted muted(*this);
    const auto quiet = m_report.quiet();
    const std::int64_t from = std::max<std::int64_t>(0, end - kTailBytes);
    // The bytes land at their own place in a scratch file beside the archive, which holds
    // nothing below them.
    const std::string scratch = m_upload.archive() + ".tail";
    std::error_code error;
    { std::ofstream create(scratch, std::ios::binary | std::ios::trunc); }
    std::filesystem::resize_file(scratch, static_cast<std::uintmax_t>(from), error);
    HostFileName = m_upload.Temp;
    LocalFileName = scratch;
    RestartAt = from;
    const bool fetched = !error && Get();
    RestartAt = 0;
    LocalFileName = m_upload.archive();
    std::optional<bool> same;
    if (fetched) {
        const std::vector<char> held = readRange(scratch, from, end - from);
        same = !held.empty() && held == readRange(m_upload.archive(), from, end - from) &&
               std::filesystem::file_size(scratch, error) == static_cast<std::uintmax_t>(end);
    }
    std::filesystem::remove(scratch, error);
    return same;
}

std::int64_t TVaultry::totalSize() {
    const std::optional<std::uint64_t> size = LocalFileSize(m_upload.archive());
    return size ? static_cast<std::int64_t>(*size) : -1;
}

TSendStart TVaultry::send(std::int64_t offset, bool append) {
    if (m_downloading)
        return fetch(offset);
    m_breakText.clear();
    LocalFileName = m_upload.archive();
    HostFileName = m_upload.Temp;
    RestartAt = offset;
    try {
        if (append)
            AppendAsync();
        else
            PutAsync();
    } catch (const std::exception& e) {
        RestartAt = 0;
        m_breakText = e.what();
        return TSendStart::Broken;
    }
    return TSendStart::Started;
}

TSendStart TVaultry::fetch(std::int64_t offset) {
    m_breakText.clear();
    RestartAt = offset;
    const bool fetched = Get();
    RestartAt = 0;
    if (!fetched)
        return RestRefused() ? TSendStart::RestRefused : TSendStart::Broken;
    // A server that closes the data connection early may still call the transfer complete.
    if (m_downloadSize >= 0 && ByteCount() != m_downloadSize) {
        m_breakText = "The download of " + HostFileName +
                      " ended early: " + std::to_string(ByteCount()) + " of " +
                      std::to_string(m_downloadSize) + " bytes arrived.";
        return TSendStart::Broken;
    }
    return TSendStart::Whole;
}

std::int64_t TVaultry::remoteSizeOf(const std::string& name) {
    HostFileName = name;
    if (Size())
        return FileSize();
    // A server without SIZE still lists the file with its size.
    HostFileName.clear();
    for (const TUlvoFileInfo& info : ListBackups()) {
        const std::optional<std::uint64_t> bytes = listedBytes(info);
        if (info.FileName == name && bytes && *bytes <= INT64_MAX)
            return static_cast<std::int64_t>(*bytes);
    }
    return -1;
}
