#pragma once

#include "manager/state/engine_registry.h"

#include <QLatin1StringView>

#include <vector>

namespace tarvio {

// The ids of the engines the application brings (EngineRegistration::id()).
namespace BuiltInEngine {
inline constexpr QLatin1StringView http{"http"};
inline constexpr QLatin1StringView fragment{"fragment"};
inline constexpr QLatin1StringView external{"external"};
inline constexpr QLatin1StringView aria2{"aria2"};
} // namespace BuiltInEngine

// The engines the application puts together, in the order they are registered: the ranged HTTP
// engine, aria2 (torrents, and plain downloads when the user wants them there), the fragment
// engine (HLS and DASH) and the ffmpeg recorder (rtmp, rtsp, mms). An engine is added here with
// one line; its registration lives in its own file.
[[nodiscard]] std::vector<EngineFactory> builtInEngines();

[[nodiscard]] std::unique_ptr<EngineRegistration> makeHttpEngine(const EngineSetup &setup);
[[nodiscard]] std::unique_ptr<EngineRegistration> makeAria2Engine(const EngineSetup &setup);
[[nodiscard]] std::unique_ptr<EngineRegistration> makeFragmentEngine(const EngineSetup &setup);
[[nodiscard]] std::unique_ptr<EngineRegistration> makeExternalEngine(const EngineSetup &setup);

} // namespace tarvio
