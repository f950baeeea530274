#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The archive of a backup that did not reach the server, kept for the user's next try: it is
// sent again as it is while the data folder is as it was when it was packed, and packed anew
// once anything in the folder has changed. Packing a large folder takes minutes; a failed upload
// should not cost them twice.
class TKeptArchive {
public:
    // Packing of `archive` from `folder` is about to start: the folder's state is taken now, so
    // a change made while it is packed counts as a change. `exclude` is a folder of the
    // program's own inside it, if any, that is left out of the state.
    void packing(const std::string& folder, const std::string& exclude, const std::string& archive);
    // The packing succeeded: the archive is remembered as it is now.
    void packed();
    void forget();
    // The remembered archive, when `folder` is still as it was when it was packed and the
    // archive as it was made; empty otherwise.
    std::string reusable(const std::string& folder, const std::string& exclude) const;

private:
    std::string m_archive;
    std::optional<std::string> m_folderState;
    std::optional<std::string> m_archiveState;
};

// Every name, kind, size, inode and change time under `folder`, but for `exclude`, as one
// digest; no value when the folder cannot be read whole.
std::optional<std::string> folderState(const std::string& folder, const std::string& exclude);
