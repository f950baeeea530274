#pragma once

#include <string>
#include <vector>

// A folder of the program's own, made with a unique name in the working directory the first
// time it is needed. The archive of a backup and the download of a restore live in it, so no
// name a user can type or a server can list ever meets a file the program did not create.
// When the object goes, the files claimed in it are removed and then the folder, if it is empty;
// nothing else is touched.
class TWorkFolder {
public:
    TWorkFolder() = default;
    ~TWorkFolder();
    TWorkFolder(const TWorkFolder&) = delete;
    TWorkFolder& operator=(const TWorkFolder&) = delete;

    // Makes the folder when there is none yet. False, with the reason in `failure`, when the
    // working directory refuses it.
    bool ensure(std::string& failure);
    const std::string& path() const { return m_path; }

    // The path of `name` in the folder, which the caller is about to create; it is removed with
    // the folder (or earlier by release()).
    std::string claim(const std::string& name);
    // Removes a claimed file now.
    void release(const std::string& file);
    // Leaves the folder and everything in it when the object goes (or, with false, no longer).
    void keep(bool on = true) { m_keep = on; }
    // Removes the claimed files and then the folder, if it is empty, now; a later ensure()
    // makes a new one.
    void finish();

    // Whether the file system holds `name` with the longest suffix the program adds to it there
    // (the archive step writes beside the archive under its name + ".XXXXXX"). errno-style
    // code in `error` when it does not (ENAMETOOLONG for a name that is too long).
    bool holds(const std::string& name, int& error);

private:
    std::string m_path;
    std::vector<std::string> m_claimed;
    bool m_keep = false;
};
