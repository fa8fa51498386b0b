#pragma once

#include "platform/single_instance.h"

#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

namespace tarvio {

// How long a later launch waits for the running copy to take its arguments: that copy may still
// be loading its tasks, or quitting.
inline constexpr std::chrono::milliseconds kHandOffPatience = std::chrono::seconds(30);

// What a launch is to do on the user's data folder ($XDG_DATA_HOME/Tarvio).
struct DataFolderClaim {
    // This process's hold on the folder while it runs as the folder's one copy; it serves later
    // launches. Null when the process is to exit.
    std::unique_ptr<platform::SingleInstance> instance;
    // Set when the process is to exit at once with this status, without opening any store: 0 once
    // the running copy took the arguments, 1 when a copy holds the folder but never answered.
    std::optional<int> exitStatus;
};

// Claims the user's data folder for this process, or hands `arguments` to the copy that runs on
// it. Call before anything opens the folder's stores, once the QCoreApplication exists. A folder
// where no lock can be made is run on unguarded (logged). The outcome is logged; a copy that
// never answered is also named on standard error.
[[nodiscard]] DataFolderClaim claimDataFolder(const QStringList &arguments,
                                              std::chrono::milliseconds patience = kHandOffPatience);

} // namespace tarvio
