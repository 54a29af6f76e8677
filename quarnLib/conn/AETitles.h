#pragma once
// quarn::conn::AETitles: the two AE titles of one DICOM exchange with the cloud
// service. Request lines carry `called` before `calling`.

#include "quarnLib/string/Str.h"

#include <utility>

namespace quarn::conn {

class AETitles {
public:
    AETitles() = default;
    /// Takes the two titles over, the calling one first.
    AETitles(string::Str callingTitle, string::Str calledTitle) noexcept
        : calling(std::move(callingTitle)), called(std::move(calledTitle)) {}

    /// The calling AE title (the peer's).
    string::Str calling;
    /// The title under which the DICOM listener answered the association; the
    /// watched DICOM folder uses "Export" for both.
    string::Str called;
};

} // namespace quarn::conn
