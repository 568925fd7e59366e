/*
 * Returns the version text fixed when the library itself was compiled.
 */
#include <vorn/version.hpp>

namespace vorn {
const char* version() noexcept { return VORN_VERSION; }
}  // namespace vorn
