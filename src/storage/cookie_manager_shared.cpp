// The process-wide store lives in its own file so that code using only constructed stores
// (the tests among them) does not pull in the application's folder lookup.
#include "storage/cookie_manager.h"

#include "storage/app_directories.h"

#include <memory>
#include <mutex>

namespace tarvio {
namespace {

std::mutex &sharedLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<CookieManager> &sharedInstance() {
    static std::shared_ptr<CookieManager> instance;
    return instance;
}

} // namespace

CookieManager &CookieManager::shared() {
    std::lock_guard lock(sharedLock());
    auto &instance = sharedInstance();
    if (!instance) {
        // Legacy cookie files move in first, so that opening the folder makes them private too.
        AppDirectories::migrateFromLegacyIfNeeded();
        instance = std::make_shared<CookieManager>(AppDirectories::applicationSupport() + QStringLiteral("/cookies"),
                                                   AppDirectories::caches() + QStringLiteral("/ytdlp_cookies"));
        // No extractor run of this process exists yet, so every export in the folder is stale.
        instance->removeStaleExportedCookieFiles();
    }
    return *instance;
}

void CookieManager::setShared(std::shared_ptr<CookieManager> store) {
    std::lock_guard lock(sharedLock());
    sharedInstance() = std::move(store);
}

} // namespace tarvio
