#include "extractor/built_in_handlers.h"

#include "extractor/generic_handler.h"

#include <memory>

namespace tarvio {
namespace {

template <typename Handler> VideoSiteFactory::HandlerFactory make() {
    return [] { return std::make_shared<Handler>(); };
}

} // namespace

BuiltInHandlers builtInHandlers() {
    BuiltInHandlers handlers;
    handlers.eager = {};
    handlers.lazy = {
        make<GenericHandler>(),
    };
    return handlers;
}

} // namespace tarvio
