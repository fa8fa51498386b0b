#pragma once

#include <QString>

#include <memory>

namespace tarvio::platform {

// Hands files and folders to the user's desktop: a file manager window with a file selected, or
// the default application of a file or folder. Calls may block for a moment (a D-Bus round trip,
// starting a program), so call them off the main thread; implementations are thread-safe.
class DesktopWorkspace {
public:
    virtual ~DesktopWorkspace() = default;

    // Shows the file selected in a file manager window. When no file manager takes the request,
    // the file's folder is opened instead. False when neither worked.
    virtual bool revealFile(const QString &filePath) = 0;
    // Opens a file with its default application, or a folder in the file manager. False when
    // the opener could not be started.
    virtual bool open(const QString &path) = 0;
};

// org.freedesktop.FileManager1.ShowItems on the session bus for revealing; `xdg-open` from the
// search path for opening (and as the fallback of revealing).
std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace();
// The same on the bus at `busAddress`, with `opener` (a program given the path as its one
// argument) in place of xdg-open.
std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace(const QString &busAddress, const QString &opener);

} // namespace tarvio::platform
