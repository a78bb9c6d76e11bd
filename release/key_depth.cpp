// The manifest's measure of its keys' depth: the one lexer of the TOML files
// the programs read (common/toml_depth.h), in the manifest's positions.
#include "key_depth.h"

#include "toml_depth.h"

namespace release {

SourcePos tooDeepKey(const QByteArray &text)
{
    const tomltext::Position at = tomltext::tooDeepKey(text);
    return {at.line, at.column};
}

} // namespace release
