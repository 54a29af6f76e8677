#pragma once
// edge::service::hl7::Outbound: the service "hl7-outbound", which delivers the
// HL7 messages the cloud holds for the site as files in a folder
// (`services.hl7-outbound.path`), where a local system picks them up.
//
// Message <id> becomes the file "<path>/<id>.hl7" holding exactly the message
// text (no framing, no added terminator). It is written first as "<path>/tmp/<id>",
// created afresh, flushed to the device, and then renamed into place, replacing
// an earlier delivery of the same id; the folder is flushed too. A consumer that
// scans `path` for ".hl7" files never sees a partial one. After the rename the
// message is confirmed to the cloud (see OutboundBase for retries and giving up).
//
// The id comes from the cloud and is used as one file-name component only: an
// id that is empty, "." or "..", holds "/", "\", NUL or another control
// character, or is too long for "<id>.hl7" to be a file name (more than
// NAME_MAX - 4 = 251 bytes) is refused with InvalidParam as soon as the message
// is fetched: nothing is written, and the message is never confirmed nor taken
// up again by this run (see PeriodicChecker).
//
// Deliveries run on `message_threads` workers (1 when below 2); one id is never
// handled by two of them at once (the template keeps one context per id).

#include "edgeLib/service/hl7/OutboundBase.h"
#include "quarnLib/file/Path.h"
#include "quarnLib/string/Str.h"
#include "quarnLib/time/Duration.h"

namespace edge::service::hl7 {

class Outbound final : public OutboundBase<Config::Services::HL7Outbound> {
public:
    /// The service "hl7-outbound"; starts nothing.
    Outbound();
    /// Stops polling and deliveries before the template goes.
    ~Outbound() override;

    /// Creates `path` and `path`/tmp (with missing parents), then starts polling.
    /// Throws when `path` is unset or a folder cannot be made.
    void init() override;
    void deinit() noexcept override;

    /// The delivered file's name of message id `id`: "<id>.hl7". Throws
    /// InvalidParam when `id` is not a plain file-name component (see above).
    static quarn::string::Str fileNameOf(quarn::string::StrView id);

    /// Writes one message into place (tmp, flush, rename, flush of the folder);
    /// throws on failure, leaving at most the temporary file behind.
    void persist(const Message& message);

protected:
    /// The base's check, and the id must be a file name (fileNameOf).
    void checkItem(const Message& message) override;
    /// Persists and confirms one message; the time both took.
    quarn::time::Duration handleItem(const Message& message) override;
    /// Info "Successfully retrieved message" with the id, the file and the duration.
    void onSuccessfulHandling(const Message& message, quarn::time::Duration duration) noexcept override;
};

} // namespace edge::service::hl7
