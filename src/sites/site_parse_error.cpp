/*
 * Asks whichever error the variant holds for its own description.
 */
#include "sites/site_parse_error.h"

namespace tarvio {

QString description(const SiteParseError &error) {
    return std::visit([](const auto &alternative) { return alternative.description(); }, error);
}

} // namespace tarvio
