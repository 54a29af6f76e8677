#include "libquarncom/dcmtk/init.h"

#include "libquarncom/dcmtk/DefaultDcmtkLogAdapter.h"
#include "quarnLib/error/fatality.h"

#include <dcmtk/dcmdata/dcobject.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/dcmjpls/djencode.h>
#include <dcmtk/oflog/logger.h>

#include <exception>
#include <source_location>

namespace quarncom {

namespace {

/// Runs one tear-down step; an exception from it ends the process.
template <class F>
void mustNotThrow(F&& step, std::source_location location = std::source_location::current()) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        quarn::error::fatality(e.what(), location);
    } catch (...) {
        quarn::error::fatality("Unknown exception", location);
    }
}

void registerCodecs() {
    DJEncoderRegistration::registerCodecs(ECC_lossyYCbCr, EUC_default, OFFalse, 0, 0, 0, OFTrue, ESS_422, OFTrue,
                                          OFFalse, 0, 0, 0.0, 0.0, 0, 0, 0, 0, OFTrue, OFFalse, OFFalse, OFFalse,
                                          OFTrue);
    DJDecoderRegistration::registerCodecs(EDC_photometricInterpretation, EUC_default, EPC_default, OFFalse, OFFalse,
                                          OFFalse);
    DJLSDecoderRegistration::registerCodecs(EJLSUC_default, EJLSPC_restore, OFFalse, OFFalse);
    // JPEG-LS is encoded from the stored pixel values ("raw"), not from the
    // toolkit's rendered ("cooked") image: the cooked path of DCMTK 3.6.7 leaves
    // uninitialised bytes in the compressed stream, so that some lossless
    // results did not decode (seen in builds without a sanitizer; valgrind shows
    // the bytes). Lossless results are bit-exact either way.
    DJLSEncoderRegistration::registerCodecs(0, 0, 0, 0, OFFalse, 0, OFTrue, EJLSUC_default, OFFalse,
                                            DJLSCodecParameter::interleaveDefault, OFTrue);
    DcmRLEEncoderRegistration::registerCodecs(OFFalse, 0, OFTrue, OFFalse);
    DcmRLEDecoderRegistration::registerCodecs(OFFalse, OFFalse);
}

} // namespace

void init(dcmtk::log4cplus::SharedAppenderPtr appender, std::optional<dcmtk::log4cplus::LogLevel> level) {
    dcmtk::log4cplus::Logger root = dcmtk::log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    if (!appender) appender = dcmtk::log4cplus::SharedAppenderPtr(new internal::DefaultDcmtkLogAdapter());
    root.addAppender(appender);
    root.setLogLevel(level.value_or(dcmtk::log4cplus::TRACE_LOG_LEVEL));
    try {
        dcmIgnoreParsingErrors.set(OFTrue);
        registerCodecs();
    } catch (...) {
        deinit();
        throw;
    }
}

void deinit() noexcept {
    mustNotThrow([] { DJEncoderRegistration::cleanup(); });
    mustNotThrow([] { DJDecoderRegistration::cleanup(); });
    mustNotThrow([] { DJLSDecoderRegistration::cleanup(); });
    mustNotThrow([] { DJLSEncoderRegistration::cleanup(); });
    mustNotThrow([] { DcmRLEEncoderRegistration::cleanup(); });
    mustNotThrow([] { DcmRLEDecoderRegistration::cleanup(); });
    mustNotThrow([] { dcmIgnoreParsingErrors.set(OFFalse); });
    mustNotThrow([] { dcmtk::log4cplus::Logger::shutdown(); });
}

} // namespace quarncom
