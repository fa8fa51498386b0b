#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace tarvio::platform {

// What became of a request to show or open something on the desktop.
enum class WorkspaceResult {
    done,          // a file manager or a program took it
    noOpener,      // there is no opener (xdg-open) to ask
    nothingOpens,  // the opener ran and found no program for it, or the program failed at once
};

// Hands files and folders to the user's desktop: a file manager window with a file selected, or
// the default application of a file or folder. Calls block (a D-Bus round trip, the opener's
// first moments), so call them off the main thread; implementations are thread-safe.
class DesktopWorkspace {
public:
    virtual ~DesktopWorkspace() = default;

    // Shows the file selected in a file manager window. When no file manager takes the request,
    // the file's folder is opened instead, with the result of that.
    virtual WorkspaceResult revealFile(const QString &filePath) = 0;
    // Opens a file with its default application, or a folder in the file manager.
    virtual WorkspaceResult open(const QString &path) = 0;
};

// How long the opener is given to say that it found no program: the generic opener runs the
// program it chose in the foreground, so one still running by then has opened the path.
inline constexpr std::chrono::milliseconds kOpenerVerdictTime{5'000};

// org.freedesktop.FileManager1.ShowItems on the session bus for revealing; `xdg-open` from the
// search path for opening (and as the fallback of revealing). Its exit status decides: 0 is done,
// any other is nothingOpens; an opener still running after kOpenerVerdictTime is done, and is
// left running (it is reaped when it ends).
std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace();
// The same on the bus at `busAddress`, with `opener` (a program given the path as its one
// argument) in place of xdg-open and `verdictTime` in place of kOpenerVerdictTime.
std::shared_ptr<DesktopWorkspace> makeFreedesktopWorkspace(const QString &busAddress, const QString &opener,
                                                           std::chrono::milliseconds verdictTime = kOpenerVerdictTime);

} // namespace tarvio::platform
