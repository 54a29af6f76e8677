#pragma once
// The CA certificate the cloud link trusts: "server_ca.crt", taken from the data
// folder when it is there, else from the executable's folder.

#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"

namespace quarn::conn {

/// The file's name.
inline constexpr const char* caFileName = "server_ca.crt";

/// `dataFolder`/server_ca.crt when that exists, else `exeFolder`/server_ca.crt
/// (not tested for existence).
file::Path findCAFile(const file::Path& dataFolder, const file::Path& exeFolder);

/// The PEM text of findCAFile. A file that cannot be read (none in either place)
/// throws the file layer's Error, which names the path: the start must fail then.
string::Str readCAFile(const file::Path& dataFolder, const file::Path& exeFolder);

} // namespace quarn::conn
