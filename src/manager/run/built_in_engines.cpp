/*
 * Returns the engines' factory functions uncalled, so that building the engines is left to the
 * caller.
 */
#include "manager/run/built_in_engines.h"

namespace tarvio {

std::vector<EngineFactory> builtInEngines() {
    return {
        makeHttpEngine,
        makeAria2Engine,
        makeFragmentEngine,
        makeExternalEngine,
    };
}

} // namespace tarvio
