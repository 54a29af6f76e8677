/*
 * Hands a JPEG 2000 file to gdcmconv and waits for the transcoded copy. convertJPEG2000 picks an
 * output name, builds the command line with gdcmconvArguments, starts the converter under the time
 * limit and returns the path only after finish has come back without an error.
 */
#include "libquarncom/dicom/jpeg2000.h"

#include "libquarncom/dicom/converter.h"
#include "libquarncom/dicom/externalTool.h"
#include "quarnLib/log/writeMessage.h"
#include "quarnLib/string/format.h"
#include "quarnLib/util/Uuid.h"

#include <utility>

namespace quarncom {

namespace internal {

std::vector<quarn::string::Str> gdcmconvArguments(const quarn::file::Path& program, const quarn::file::Path& input,
                                                  const quarn::file::Path& output) {
    return {program.toGenericUtf8(), "--check-meta", "--jpeg", absoluteArgument(input).toGenericUtf8(),
            absoluteArgument(output).toGenericUtf8()};
}

} // namespace internal

quarn::file::Path convertJPEG2000(const quarn::file::Path& input, const quarn::file::Path& tempDir,
                                  quarn::time::Duration timeLimit) {
    using namespace quarn;
    QUARN_LOG(std::pair(log::Level::Debug, log::Topic::DICOM), "Using gdcmconv to convert JPEG2000 transfer syntax");
    // The fresh uuid keeps conversions that share a tempDir from writing over each other's output.
    auto output = internal::absoluteArgument(tempDir) / Uuid::generate().__toString();
    auto arguments = internal::gdcmconvArguments(internal::externalToolPath("gdcmconv"), input, output);
    QUARN_LOG(log::Topic::DICOM, string::format(FMT_COMPILE("gdcmconv command is '{}'"), internal::commandText(arguments)));

    // The arguments are moved away here, so the command has to be logged before this.
    auto converter = internal::Converter::start(std::move(arguments), timeLimit);
    converter.finish();
    return output;
}

} // namespace quarncom
