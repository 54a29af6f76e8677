#include "edgeLib/service/dicom/CloudLink.h"

#include "quarnLib/error/Error.h"

namespace edge::service::dcm {

// The cloud connection is not part of this library yet: until it is, every call
// fails (C-ECHO answers 0xC000, uploads are retried and keep their files).
CloudLink cloudLink() {
    return CloudLink{
        [](const quarn::conn::AETitles&) {
            throw quarn::makeError(quarn::error::Code::NotImplemented,
                                   quarn::string::Str("The cloud connection is not available"));
        },
        [](quarn::file::Stream&, quarn::string::StrView, const quarn::conn::AETitles&, quarn::string::StrView) {
            throw quarn::makeError(quarn::error::Code::NotImplemented,
                                   quarn::string::Str("The cloud connection is not available"));
        }};
}

} // namespace edge::service::dcm
