#pragma once
// The routed instances that the cloud service hands out: instances to place into
// the local downlink folder (read from JSON) and instances to forward to a DICOM
// node on the site (read from the "|"-separated text of the external routing
// reply). Confirmations, failure reports and downloads take their common part.

#include "quarnLib/string/Str.h"

#include <nlohmann/json_fwd.hpp>

namespace quarn::conn::rpc {

/// The part common to both kinds.
struct RoutedInstance {
    /// The cloud service's identifier of the routing.
    string::Str id;
    /// Where the instance's DICOM file lies at the cloud service; passed back
    /// unchanged to download it.
    string::Str uri;
};

/// An instance for the downlink folder.
struct DownlinkRoutedInstance : RoutedInstance {
    /// The routing path the cloud service gives for the instance.
    string::Str path;

    /// Fills `out` from one element of the reply's "routings" array, reading
    /// "id", "path" and "uri" in that order (other members are ignored). "id" is
    /// a text, taken as it is, or an unsigned integer, written in decimal; any
    /// other kind throws JsonType "unexpected JSON type for DownlinkRoutedInstance
    /// id". "path" and "uri" must be texts (else the JSON library's type error).
    /// A missing member throws the JSON library's out-of-range error. What was
    /// read before a failure stays in `out`.
    static void __fromJson(const nlohmann::json& j, DownlinkRoutedInstance& out);
};

/// An instance to forward to a DICOM node on the site.
struct ExternalRoutedInstance : RoutedInstance {
    /// The destination's AE title; empty when the cloud service gives none.
    string::Str ae_title;

    /// Fills `out` from the text "<id>|<ae_title>|<uri>": the text is split at
    /// every "|", empty fields kept; fields after the third are ignored; nothing
    /// is trimmed. Fewer than three fields throw NotFound "invalid external
    /// routing payload" followed by the text.
    static void __fromString(const string::Str& text, ExternalRoutedInstance& out);
};

/// The text hook for string::convertFromString and fromStringChecked.
void __fromString(string::StrView text, ExternalRoutedInstance& out);

} // namespace quarn::conn::rpc
