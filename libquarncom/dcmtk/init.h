#pragma once
// Once-per-process set-up of the DICOM toolkit: its logging into the system's log,
// its tolerance of parsing errors, and the JPEG, JPEG-LS and RLE codecs.

#include <dcmtk/config/osconfig.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/loglevel.h>

#include <optional>

namespace quarncom {

/// Makes `appender` (a quarncom::internal::DefaultDcmtkLogAdapter when empty) the
/// only appender of the toolkit's root logger at `level` (trace when empty, so the
/// system's log configuration alone decides), accepts parsing errors where the
/// toolkit can (a file cut short still loads), and registers the JPEG encoders and
/// decoders, the JPEG-LS decoders and encoders and the RLE encoder and decoder. If
/// a registration throws, everything deinit undoes is undone and the exception
/// propagates. Run once on the main thread before any other toolkit use.
void init(dcmtk::log4cplus::SharedAppenderPtr appender = dcmtk::log4cplus::SharedAppenderPtr(),
          std::optional<dcmtk::log4cplus::LogLevel> level = std::nullopt);

/// Unregisters the codecs, turns the tolerance of parsing errors off and shuts the
/// toolkit's logging down (the adapter's close runs then). A step that throws ends
/// the process. Run once on the main thread after every other toolkit use.
void deinit() noexcept;

} // namespace quarncom
