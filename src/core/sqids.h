// Short identifiers from numbers by the published Sqids algorithm, with its default alphabet and
// block list and no minimum length. Written here because Debian packages no Sqids library.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace ravlen {

Result<std::string> SqidsEncode(std::span<const uint64_t> numbers);

}  // namespace ravlen
