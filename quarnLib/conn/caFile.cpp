/*
 * Picks the CA file and reads it whole; a copy in the data folder takes precedence over the one in
 * the executable's folder.
 */
#include "quarnLib/conn/caFile.h"

#include "quarnLib/file/readAll.h"
#include "quarnLib/file/status.h"

namespace quarn::conn {

file::Path findCAFile(const file::Path& dataFolder, const file::Path& exeFolder) {
    file::Path inData = dataFolder / string::StrView(caFileName);
    if (file::exists(inData)) return inData;
    return exeFolder / string::StrView(caFileName);
}

string::Str readCAFile(const file::Path& dataFolder, const file::Path& exeFolder) {
    return file::readAll(findCAFile(dataFolder, exeFolder).fsPath()).value();
}

} // namespace quarn::conn
