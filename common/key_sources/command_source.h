// The one construction of a signing command's settings, for the command row
// and for a caller that makes a CommandSigner per image (image_release).
#pragma once

#include "external_command.h"
#include "key_source.h"

namespace keysource {

// The command, the curve, the signing key's position and the key set of v.
imagelib::CommandSignerSettings commandSignerSettings(const Values &v);

} // namespace keysource
